#!/usr/bin/env python3
"""Writes a deterministic application log for trying the math codec's text
regions: ISO date-times that advance by irregular gaps, level words, thread
names, request and user ids, durations and a handful of message templates,
as a web service might print them. The same arguments always give the same
bytes (the generator draws only rng.random(), whose sequence Python keeps
stable).

Usage: make_applog.py OUT [--bytes N] [--seed S]
  OUT       the file to write
  --bytes   stop after the first line that reaches N bytes (default 200000)
  --seed    the random seed (default 1)
"""
import argparse
import datetime


class Draw:
    """Integer and choice draws on top of rng.random() alone."""

    def __init__(self, seed):
        import random
        self.rng = random.Random(seed)

    def below(self, n):
        return int(self.rng.random() * n)

    def pick(self, items):
        return items[self.below(len(items))]

    def chance(self, p):
        return self.rng.random() < p


PATHS = ["/api/v1/orders", "/api/v1/users", "/api/v1/cart", "/health", "/api/v2/search", "/static/app.js"]
METHODS = ["GET", "GET", "GET", "POST", "PUT", "DELETE"]
SERVICES = ["billing", "inventory", "auth", "mailer"]


def line(d, when, ids):
    ts = when.strftime("%Y-%m-%dT%H:%M:%SZ")
    thread = f"worker-{d.below(8)}"
    roll = d.below(100)
    if roll < 55:
        ids["req"] += 1 + d.below(3)
        status = d.pick([200, 200, 200, 200, 201, 204, 304, 404, 500])
        level = "ERROR" if status == 500 else "WARN" if status == 404 else "INFO"
        path = d.pick(PATHS)
        if path.startswith("/api") and d.chance(0.6):
            path += f"/{d.below(20000)}"
        ms = d.below(40) + d.below(1000) / 1000 * (1 + 30 * d.chance(0.05))
        return (f"{ts} {level:<5} [{thread}] req={ids['req']} {d.pick(METHODS)} {path} "
                f"-> {status} in {ms:.1f} ms")
    if roll < 70:
        return (f"{ts} INFO  [{thread}] user {1000 + d.below(5000)} logged in from "
                f"10.{d.below(4)}.{d.below(256)}.{d.below(256)}")
    if roll < 82:
        key = "".join(d.pick("0123456789abcdef") for _ in range(8))
        return f"{ts} DEBUG [{thread}] cache miss key=session:{key} ttl={d.pick([60, 300, 3600])}s"
    if roll < 92:
        ids["job"] += 1
        return (f"{ts} INFO  [scheduler] job {ids['job']} finished: {d.below(5000)} items "
                f"in {d.below(120000) / 1000:.3f} s")
    if roll < 97:
        return (f"{ts} WARN  [{thread}] slow query on {d.pick(['orders', 'users', 'events'])} "
                f"took {200 + d.below(5000)} ms (rows={d.below(100000)})")
    return (f"{ts} ERROR [{thread}] timeout calling {d.pick(SERVICES)} after {1000 + d.below(9000)} ms "
            f"(attempt {1 + d.below(3)}/3)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out")
    parser.add_argument("--bytes", type=int, default=200000)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    d = Draw(args.seed)
    when = datetime.datetime(2026, 3, 14, 9, 0, 0)
    ids = {"req": 48000, "job": 700}
    out = []
    size = 0
    while size < args.bytes:
        when += datetime.timedelta(seconds=d.below(4) * d.below(3))
        text = line(d, when, ids) + "\n"
        out.append(text)
        size += len(text)
    with open(args.out, "w", encoding="ascii", newline="\n") as f:
        f.write("".join(out))


if __name__ == "__main__":
    main()
