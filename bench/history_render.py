"""Rendering and exporting 2,000 history records: CPU time per record.

Run with the module installed: python bench/history_render.py
Figures are the best of several rounds; the host's own date rendering
(datetime.fromtimestamp(...).strftime(...)) is shown beside them, since
every rendered line carries at least one date.
"""

import datetime
import os
import random
import tempfile
import time
import timeit

import QuorvelLinkHub
from QuorvelLinkHub import IlvexHub

COUNT = 2000
ROUNDS = 15
IDS = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30,
       31, 32, 118, 119, 126, 127]


def records(rng):
    return [bytes([0]) + rng.randrange(1_600_000_000, 1_800_000_000).to_bytes(4, "little")
            + bytes([rng.choice(IDS)]) + rng.randbytes(12) for _ in range(COUNT)]


def best(fn):
    return min(timeit.repeat(fn, number=1, repeat=ROUNDS))


def main():
    rng = random.Random(2024)
    recs = records(rng)
    hub = IlvexHub()
    render = hub._IlvexHub__parseHistory

    def render_all():
        for r in recs:
            render(r, False)

    def dates_only():
        for r in recs:
            datetime.datetime.fromtimestamp(int.from_bytes(r[1:5], "little")).strftime("%m/%d/%Y %I:%M:%S %p")

    def export():
        queue = list(recs)
        hub.GetHistoryEntry = lambda: queue.pop() if queue else False
        with tempfile.TemporaryDirectory() as d:
            assert hub.SaveHistory(os.path.join(d, "h.csv"), "All") is True

    hub.ResetHistoryMarker = lambda: True
    print(f"TZ={os.environ.get('TZ', '(host default)')}, {COUNT} records, best of {ROUNDS}")
    for name, fn in [("render", render_all), ("export (render + file)", export), ("host date alone", dates_only)]:
        t = best(fn)
        print(f"  {name:24s} {t * 1e3:8.2f} ms  {t / COUNT * 1e6:6.2f} us/record")


if __name__ == "__main__":
    time.tzset()
    main()
