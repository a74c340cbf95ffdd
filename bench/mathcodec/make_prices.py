#!/usr/bin/env python3
"""Writes a daily price file as a naive export tool would: one line per
trading day (ISO date, weekdays without holidays), open, high, low and close
of a share whose price rises about a hundredfold, quoted in a tick that
grows with it over three eras (0.01, then 0.1, then 1), the volume in lots
of 100, then 10, then single shares, the close adjusted for two 2:1 splits,
and the running total of the volume.
Prices are printed as Python prints floats; a few rows were computed as tick
count times tick size, so that they carry the binary rounding noise of such
exports (e.g. 101.35000000000001).
Usage: make_prices.py [LINES [SEED]] > prices.csv   (default 5000 lines, seed 42)"""
import datetime
import random
import sys

rows = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 42)
eras = [(0.01, 100, 100), (0.1, 10, 10), (1.0, 1, 1)]  # tick, ticks per unit, lot
era_end = [rows * 3 // 10, rows * 6 // 10, rows]
split_at = [rows // 4, rows * 3 // 5]


def trading_days(start):
    day = start
    while True:
        if day.weekday() < 5 and rng.random() > 0.035:
            yield day
        day += datetime.timedelta(days=1)


def price(ticks, era, noisy):
    tick, per_unit, _ = eras[era]
    return repr(ticks * tick) if noisy else repr(ticks / per_unit)


out = sys.stdout
out.write("date,open,high,low,close,volume,adj_close,total_volume\n")
value = 8.0  # price in currency units
total = 0
days = trading_days(datetime.date(2004, 1, 2))
for r in range(rows):
    era = next(i for i, end in enumerate(era_end) if r < end)
    tick, per_unit, lot = eras[era]
    to_ticks = lambda v: max(1, round(v * per_unit))
    open_t = to_ticks(value * (1 + rng.gauss(0, 0.004)))
    value *= 1 + rng.gauss(0.0011, 0.015)
    close_t = to_ticks(value)
    high_t = max(open_t, close_t) + int(rng.expovariate(1.0) * 0.006 * value * per_unit)
    low_t = max(1, min(open_t, close_t) - int(rng.expovariate(1.0) * 0.006 * value * per_unit))
    volume = lot * max(1, round(rng.lognormvariate(13.5, 0.25) / lot))
    total += volume
    factor = 0.25 if r < split_at[0] else 0.5 if r < split_at[1] else 1.0
    noisy = rng.random() < 0.08
    o, h, l, c = (price(t, era, noisy) for t in (open_t, high_t, low_t, close_t))
    adj = repr(float(c) * factor)
    out.write(f"{next(days).isoformat()},{o},{h},{l},{c},{volume},{adj},{total}\n")
