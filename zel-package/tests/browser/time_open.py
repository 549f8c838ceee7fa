"""Times how long headless Chromium takes to open a report until it is drawn
and ready, and how long a click on the overview takes to zoom into a tile.
Prints one line of JSON.

    /usr/bin/python3 zel-package/tests/browser/time_open.py REPORT.html [SCREENSHOT.png]

ZEL_CHROMIUM names another Chromium than /usr/bin/chromium."""

import json
import os
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import cdp  # noqa: E402

# A 100,000-tile report takes seconds on a small machine; give it minutes.
TIMEOUT = 300


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    report = pathlib.Path(sys.argv[1]).resolve()
    with cdp.Browser(os.environ.get("ZEL_CHROMIUM", "/usr/bin/chromium")) as browser:
        page = browser.new_page(1300, 1000)
        start = time.monotonic()
        page.open(report.as_uri(), timeout=TIMEOUT)
        page.wait_for("document.body.dataset.ready === 'true'", timeout=TIMEOUT)
        ready = time.monotonic() - start

        # The page opens zoomed into the first tile: click the second one.
        x, y, columns, cell = page.evaluate("""(() => { const n = document.getElementById('overview');
            const r = n.getBoundingClientRect();
            return [r.x, r.y, Number(n.dataset.columns), Number(n.dataset.cell)]; })()""")
        before = page.evaluate("document.getElementById('zoom-svg').dataset.tile")
        clicked = time.monotonic()
        page.click(x + (1 % columns + 0.5) * cell, y + (1 // columns + 0.5) * cell)
        page.wait_for(f"document.getElementById('zoom-svg').dataset.tile !== {json.dumps(before)}", timeout=60)
        zoom = time.monotonic() - clicked

        heap = page.metrics()["JSHeapUsedSize"]
        if len(sys.argv) == 3:
            pathlib.Path(sys.argv[2]).write_bytes(page.screenshot(timeout=TIMEOUT))
        page.evaluate("0")  # takes in the events still on their way
        print(json.dumps({"file": str(report), "ready_ms": round(ready * 1000), "zoom_ms": round(zoom * 1000),
                          "js_heap_mib": round(heap / 1048576), "errors": page.problems}))
        page.close()


if __name__ == "__main__":
    main()
