"""The shipped mkav_gui.exe under wine, driven as a user drives it.

The program that is packaged has no test hooks: it runs here on the X
server of scripts/test-gui-wine, xdotool moves the pointer and clicks (each
click with no hold: press and release at once), xwd reads what the screen
shows, and wine's taskkill asks the window to close (WM_CLOSE). What it
draws is compared with the scripted build's screenshots of the same screens
at the points those scripts check. Waits are on what the screen shows and on
the process; the clock only guards against a hang, and spans the five
seconds over which the idle window's processor time (work done) is read.

Used by scripts/test-gui-wine: run(...) with its check function.
"""
import os
import struct
import subprocess
import time

HANG_GUARD = 300  # seconds for any one wait; a run takes seconds
SECONDARY_TOP, SECONDARY_BOTTOM = (24, 70, 120), (14, 48, 92)


def distance(a, b):
    return max(abs(a[i] - b[i]) for i in range(3))


class Screen:
    """One xwd picture of the whole screen, read as the window at (x, y) of
    width w and height h sees it: at() takes window pixels."""

    def __init__(self, data, x, y, w, h):
        header = struct.unpack(">25I", data[:100])
        size, self.depth_bits = header[0], header[11]
        self.lsb = header[7] == 0
        self.bytes_per_line = header[12]
        self.masks = header[14:17]
        self.shifts = [(m & -m).bit_length() - 1 for m in self.masks]
        self.data = data[size + header[19] * 12:]
        self.screen_w, self.screen_h = header[4], header[5]
        self.x, self.y, self.width, self.height = x, y, w, h

    def at(self, x, y):
        px, py = self.x + int(x), self.y + int(y)
        step = self.depth_bits // 8
        i = py * self.bytes_per_line + px * step
        v = int.from_bytes(self.data[i:i + step], "little" if self.lsb else "big")
        return tuple((v & m) >> s for m, s in zip(self.masks, self.shifts))


class Shipped:
    """One run of the program: the process, its display and its window."""

    def __init__(self, program, args, display, env, stem):
        self.display, self.stem = display, stem
        self.env = dict(env, DISPLAY=display)
        self.out = open(stem + ".out", "wb")
        self.err = open(stem + ".err", "wb")
        self.process = subprocess.Popen(["wine", program, *args], env=self.env, stdout=self.out, stderr=self.err)

    def tool(self, *args):
        done = subprocess.run(list(args), env=self.env, capture_output=True, timeout=HANG_GUARD)
        return done.returncode, done.stdout.decode("utf-8", "replace")

    def xdotool(self, *args):
        return self.tool("xdotool", *[str(a) for a in args])

    def windows(self, name):
        """The visible X windows titled exactly `name`."""
        code, out = self.xdotool("search", "--onlyvisible", "--name", "^" + name + "$")
        return out.split() if code == 0 else []

    def geometry(self, window):
        _, out = self.xdotool("getwindowgeometry", "--shell", window)
        values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        return tuple(int(values.get(k, 0)) for k in ("X", "Y", "WIDTH", "HEIGHT"))

    def until(self, what):
        """Waits until what() gives a true value and returns it; None when
        the program ended first or the hang guard ran out."""
        deadline = time.monotonic() + HANG_GUARD
        while time.monotonic() < deadline and self.process.poll() is None:
            value = what()
            if value:
                return value
            time.sleep(0.1)
        return None

    def main_window(self):
        found = self.until(lambda: self.windows("Marvane KAV"))
        return found[0] if found else None

    def shot(self, window):
        x, y, w, h = self.geometry(window)
        raw = subprocess.run(["xwd", "-root", "-silent"], env=self.env, capture_output=True,
                             timeout=HANG_GUARD).stdout
        return Screen(raw, x, y, w, h)

    def click(self, window, x, y):
        wx, wy, _, _ = self.geometry(window)
        self.xdotool("mousemove", wx + x, wy + y, "click", "1")

    def away(self):
        self.xdotool("mousemove", 0, 0)

    def processor_seconds(self):
        """The processor time the program has used so far: the process that
        wine started runs the program itself."""
        with open(f"/proc/{self.process.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        # After the name: state is field 3; user and system time are 14 and 15.
        return (int(fields[14 - 3]) + int(fields[15 - 3])) / os.sysconf("SC_CLK_TCK")

    def end(self):
        """The exit code once the program ended; -1 after the hang guard."""
        try:
            code = self.process.wait(timeout=HANG_GUARD)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = -1
        self.out.close()
        self.err.close()
        return code


def agree(shot, reference, skip=lambda x, y: False, step=7):
    """The share of grid points of the reference picture that the shot shows
    in the same colour (within 6), leaving out those `skip` names."""
    same = total = 0
    for y in range(3, reference.height - 3, step):
        for x in range(3, reference.width - 3, step):
            if skip(x, y):
                continue
            total += 1
            same += distance(shot.at(x, y), reference.at(x, y)) <= 6
    return same / max(total, 1)


def matching(run, window, reference, skip=lambda x, y: False):
    """Waits until the window, sized as the reference, shows it; the last
    share of agreeing points."""
    last = [0.0]

    def look():
        shot = run.shot(window)
        if (shot.width, shot.height) != (reference.width, reference.height):
            return False
        last[0] = agree(shot, reference, skip)
        return last[0] >= 0.99
    run.until(look)
    return last[0]


def idle(check, run, window):
    """Left alone after it settled (half a second with next to no work), the
    window takes under 0.2 s of processor time in 5 s: it waits for input
    instead of drawing frame after frame. Work done, not speed. The pointer
    rests over the window's background, where wine follows it with a timer."""
    wx, wy, _, _ = run.geometry(window)
    run.xdotool("mousemove", wx + 450, wy + 300)
    deadline = time.monotonic() + HANG_GUARD
    last = run.processor_seconds()
    while time.monotonic() < deadline:
        time.sleep(0.5)
        now = run.processor_seconds()
        if now - last < 0.05:
            break
        last = now
    before = run.processor_seconds()
    time.sleep(5)
    used = run.processor_seconds() - before
    check(used < 0.2, f"shipped: the idle window takes {used:.2f} s of processor time in 5 s")


def run(check, program, archive, display, env, work, home_reference, decompress_reference, log_rows):
    """The shipped program started bare and with an archive: its screens
    against the scripted build's (`home_reference`, `decompress_reference`,
    the latter's log, whose lines carry the time, between `log_rows`), its
    processor time while idle, its About window opened by an instant click,
    its open-file dialog opened and cancelled, and its end on WM_CLOSE with
    exit code 0."""
    bare = Shipped(program, [], display, env, os.path.join(work, "shipped-home"))
    window = bare.main_window()
    if check(window is not None, "shipped: the window appears"):
        bare.away()
        share = matching(bare, window, home_reference)
        check(share >= 0.99, f"shipped: the home screen as the scripted build draws it ({share:.3f} agree)")
        idle(check, bare, window)
        about_and_dialog(check, bare, window)
        # The title bar's close button posts WM_CLOSE.
        bare.click(window, 900 - 48 + 17, 14 + 17)
    code = bare.end()
    check(code == 0, f"shipped: closed, the program ends with 0 ({code})")

    opened = Shipped(program, [archive], display, env, os.path.join(work, "shipped-archive"))
    window = opened.main_window()
    if check(window is not None, "shipped: the window appears with an archive"):
        opened.away()
        share = matching(opened, window, decompress_reference, lambda x, y: log_rows[0] <= y <= log_rows[1])
        check(share >= 0.99, f"shipped: the decompress screen as the scripted build draws it ({share:.3f} agree)")
        code, _ = opened.tool("wine", "taskkill", "/im", "mkav_gui.exe")
        check(code == 0, f"shipped: taskkill sends WM_CLOSE ({code})")
    code = opened.end()
    check(code == 0, f"shipped: WM_CLOSE ends the program with 0 ({code})")


def about_and_dialog(check, run, window):
    """Instant clicks: help opens the About window and its Close closes it,
    three times over; then the decompress card's Browse opens the open-file
    dialog, which Escape cancels."""
    # The About window: 520 x 494 centred (its memory-pages row included),
    # its card inset by 12, its Close button 130 x 40 at (right - 154,
    # card top + 406).
    card_top = (520 - 494) // 2 + 12
    close = (698 - 154, card_top + 394 + 12)
    about_close = (close[0] + 20, close[1] + 6)  # a point of its fill
    want = tuple(int(SECONDARY_TOP[i] + (SECONDARY_BOTTOM[i] - SECONDARY_TOP[i]) * 6.5 / 40) for i in range(3))

    def about_shown(shown):
        return lambda: (distance(run.shot(window).at(*about_close), want) <= 12) == shown
    opened = closed = 0
    for _ in range(3):
        run.click(window, 900 - 162 + 17, 14 + 17)
        if not run.until(about_shown(True)):
            break  # a lost click: one hang guard's wait is enough to tell
        opened += 1
        run.click(window, close[0] + 65, close[1] + 20)
        if not run.until(about_shown(False)):
            break
        closed += 1
        run.away()
    check(opened == 3 and closed == 3, f"shipped: instant clicks open About {opened} of 3, close it {closed} of 3")

    card_w = (900 - 66) // 2
    zone_x = card_w + 44 + card_w / 2
    run.click(window, zone_x, 76 + 224 + 108 + 17)
    dialog = run.until(lambda: run.windows("Open"))
    if check(dialog is not None, "shipped: Browse opens the open-file dialog"):
        def cancel():
            # Focus and key again until it is gone: without a window
            # manager the focus lands when the server gets to it.
            for window in run.windows("Open"):
                run.xdotool("windowfocus", window)
                run.xdotool("key", "Escape")
            return not run.windows("Open")
        check(run.until(cancel) is not None, "shipped: Escape cancels the dialog")
    run.away()
