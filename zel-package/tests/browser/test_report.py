"""zelpkg report in headless Chromium: the page loads from file:// without a
console error or any request, draws one element per segment with the
package's figures, shows tooltips, zooms into a tile on click, highlights a
binding's slices on hover, marks what a refused package's rules reject, shows
every cell of every table and the summary's totals as the model's values, 64-bit
ones whole, and is not blank on a screenshot.

The packages, their reports (run-browser-tests writes them) and the
screenshots' directory come from ZEL_PACKAGES and ZEL_SCREENSHOTS."""

import json
import os
import pathlib
import re

import pytest

import cdp

PACKAGES = pathlib.Path(os.environ["ZEL_PACKAGES"])
SCREENSHOTS = pathlib.Path(os.environ["ZEL_SCREENSHOTS"])


@pytest.fixture(scope="module")
def browser():
    with cdp.Browser(os.environ.get("ZEL_CHROMIUM", "/usr/bin/chromium")) as running:
        yield running


@pytest.fixture
def open_report(browser):
    """Opens a report and waits until the page says it is ready; checks at the
    end that nothing went wrong on the page."""
    pages = []

    def opener(name):
        page = browser.new_page(1300, 1000)
        pages.append(page)
        page.open((PACKAGES / f"{name}.html").as_uri())
        page.wait_for("document.body.dataset.ready === 'true'", timeout=20)
        return page

    yield opener
    for page in pages:
        try:
            page.evaluate("0")  # takes in the events still on their way
            assert page.problems == []
        finally:
            page.close()


def model(name):
    return json.loads((PACKAGES / f"{name}.json").read_text())


def segments_of(page, scope):
    return page.evaluate(f"""[...document.querySelectorAll({json.dumps(scope + " .segment")})].map((n) => ({{
        tile: n.dataset.tile, address: n.dataset.address, memory: n.dataset.memorySize,
        file: n.dataset.fileSize, flags: n.dataset.flags, title: n.querySelector("title").textContent,
        rejected: n.classList.contains("rejected"), violation: n.dataset.violation ?? null,
        fill: n.querySelector("rect").getAttribute("fill"),
        outline: n.querySelector("rect.outline")?.getAttribute("stroke") ?? null,
    }}))""")


def text(page, selector):
    return page.evaluate(f"document.querySelector({json.dumps(selector)}).textContent")


def overview_box(page):
    return page.evaluate("""(() => {
        const n = document.getElementById("overview"), r = n.getBoundingClientRect();
        return {x: r.x, y: r.y, columns: Number(n.dataset.columns), cell: Number(n.dataset.cell)};
    })()""")


def check_axis_labels_apart(page):
    """The address labels of the window's axis and of the zoomed band: shown,
    and none touching the next."""
    for scope in ("#axis", "#zoom"):
        labels = page.evaluate(f"""[...document.querySelectorAll({json.dumps(scope + " svg text")})].map((t) => {{
            const b = t.getBBox(); return [b.x, b.x + b.width, t.textContent]; }})""")
        assert len(labels) >= 2, f"{scope}: {labels}"
        labels.sort()
        for (_, right, first), (left, _, second) in zip(labels, labels[1:]):
            assert right < left, f"{scope}: {first} and {second} touch"


def check_screenshot(page, file):
    """Saves the viewport and checks that it is drawn: some share of it not
    white, and many colours."""
    png = page.screenshot()
    (SCREENSHOTS / file).write_bytes(png)
    width, height, rows = cdp.png_pixels(png)
    pixels = [pixel for row in rows for pixel in row]
    inked = sum(1 for r, g, b in pixels if r < 240 or g < 240 or b < 240) / len(pixels)
    colours = len(set(pixels))
    assert (width, height) == (1300, 1000)
    assert inked > 0.05 and colours > 20, f"{file}: {inked:.1%} inked, {colours} colours"


def test_the_driver_sees_errors_and_requests_and_reads_screenshots(browser):
    page = browser.new_page(300, 200)
    try:
        page.open("data:text/html,<body style='margin:0;background:white'>"
                  "<div style='width:100px;height:50px;background:rgb(10,20,200)'></div>"
                  "<div style='width:30px;height:30px;background:linear-gradient(red,green)'></div>"
                  "<script>console.error('broken', 42); fetch('http://127.0.0.1:9/x').catch(() => {});"
                  "setTimeout(() => { throw new Error('thrown'); });</script>")
        page.wait_for("new Promise((done) => setTimeout(() => done(true), 100))")
        problems = "\n".join(page.problems)
        for expected in ("console: broken 42", "page error: Error: thrown", "request: http://127.0.0.1:9/x"):
            assert expected in problems

        width, height, rows = cdp.png_pixels(page.screenshot())
        assert (width, height) == (300, 200)
        assert rows[10][10] == rows[49][99] == (10, 20, 200)
        assert rows[10][150] == rows[150][10] == rows[199][299] == (255, 255, 255)
        assert rows[51][0][0] > 200 and rows[79][29][1] > 100 > rows[79][29][0]  # red above, green below
    finally:
        page.close()


def test_small_package_draws_each_segment_with_its_figures_and_tooltip(open_report):
    page = open_report("small")
    expected = []
    for tile in model("small")["tiles"]:
        for i, s in enumerate(tile["segments"]):
            expected.append({
                "tile": str(tile["physical_tile"]), "address": hex(s["address"]), "memory": str(s["memory_size"]),
                "file": str(s["file_size"]), "flags": hex(s["flags"]), "rejected": False, "violation": None,
                "title": f"tile {tile['physical_tile']} segment {i}: {hex(s['address'])}.."
                         f"{hex(s['address'] + s['memory_size'])}, {s['memory_size']} bytes of memory, "
                         f"{s['file_size']} from blob {s['blob']} at offset {s['blob_offset']}, flags {hex(s['flags'])}",
                # Fields that the tooltip's text does not name follow it as ", NAME VALUE".
                "rest": [k for k in s if k not in ("address", "memory_size", "blob", "blob_offset", "file_size",
                                                   "flags")],
            })
    drawn = [{k: v for k, v in s.items() if k not in ("fill", "outline")} for s in segments_of(page, "#bands")]
    assert len(drawn) == len(expected)
    for got, want in zip(drawn, expected):
        title, rest = want.pop("title"), want.pop("rest")
        got_title = got.pop("title")
        assert got_title.startswith(title)
        assert all(f", {name} " in got_title[len(title):] for name in rest), got_title
        assert got == want

    # Sizes read as units, with the exact figure on hover.
    assert "verified: structural rules and build digest" in text(page, "#summary")
    cell = page.evaluate("""(() => { const n = document.querySelector("#t-segments .tr .td:nth-child(4)");
                                     return {text: n.textContent, title: n.title}; })()""")
    assert cell == {"text": "32.0 KiB", "title": "32,768 bytes"}
    # A register value at the register's width, as info and diff show it.
    writes = page.evaluate("[...document.querySelectorAll('#t-config_writes .tr .td')].map((c) => c.textContent)")
    assert writes == ["0x10", "0x000000ff"]

    # A name that is markup stays text.
    assert page.evaluate("document.querySelector('img') === null")
    names = page.evaluate("[...document.querySelectorAll('#t-bindings .tr .td:nth-child(2)')].map((c) => c.textContent)")
    assert names == ['<img src=x onerror=alert(1)>&"', "scores"]

    # The overview's tooltip gives the exact figures of the tile under the pointer.
    box = overview_box(page)
    page.move_mouse(box["x"] + 2, box["y"] + 2)
    tip = page.evaluate("(() => { const n = document.getElementById('tooltip'); return [n.textContent, n.hidden]; })()")
    assert tip == ["tile 0: 163840 of 638976 bytes used (25.6%), 2 segments", False]

    check_axis_labels_apart(page)
    check_screenshot(page, "small.png")


def test_hovering_a_binding_highlights_exactly_its_slices(open_report):
    page = open_report("small")

    def highlighted():
        return page.evaluate("""[...document.querySelectorAll("#bands .slice.highlight")]
                                  .map((s) => s.dataset.binding + "@" + s.dataset.tile)""")

    assert highlighted() == []
    page.hover("#t-bindings .tr", 1)  # "scores", an output sliced over tiles 0 and 1
    assert highlighted() == ["scores@0", "scores@1"]
    page.hover("#t-bindings .tr", 0)
    assert highlighted() == ['<img src=x onerror=alert(1)>&"@7']
    page.move_mouse(5, 5)
    assert highlighted() == []


def test_many_tiles_click_zooms_into_a_tile_and_only_visible_rows_are_built(open_report):
    page = open_report("many")
    app = model("many")
    assert page.evaluate("document.querySelectorAll('#bands .band-row').length") < 40, \
        "bands are drawn only where scrolled to"
    box = overview_box(page)
    columns, cell = box["columns"], box["cell"]
    assert columns > 1 and cell >= 2, box
    position = 1503  # physical tile 1503: three segments
    page.click(box["x"] + (position % columns + 0.5) * cell, box["y"] + (position // columns + 0.5) * cell)
    assert page.evaluate("document.getElementById('zoom-svg').dataset.tile") == "1503"
    zoomed = segments_of(page, "#zoom-svg")
    assert [s["address"] for s in zoomed] == [hex(s["address"]) for s in app["tiles"][1503]["segments"]]
    assert text(page, "#bands .band-row.selected .label") == "tile 1503"
    assert page.evaluate("document.querySelectorAll('#bands .band-row.selected .segment').length") == 3
    # The zoomed axis covers the tile's segments, not the whole window.
    low, high = page.evaluate("(() => { const d = document.getElementById('zoom-svg').dataset; return [d.low, d.high]; })()")
    assert int(high, 0) - int(low, 0) < 0x9C000, f"{low}..{high}"

    # A binding's tiles are marked in the grid even when their bands are not on screen.
    highlighted_tiles = "document.getElementById('overview').dataset.highlightedTiles"
    page.hover("#t-bindings .tr")
    assert page.evaluate(highlighted_tiles) == "1500"
    page.move_mouse(5, 5)
    assert page.evaluate(highlighted_tiles) == ""

    # Sorting and filtering the 4,000-row segment table.
    page.evaluate("""[...document.querySelectorAll("#t-segments .thead button")]
                       .find((b) => b.textContent === "memory_size").click()""")
    assert page.evaluate("document.querySelector('#t-segments .tr .td:nth-child(4)').title") == "1,024 bytes"
    page.type("#t-segments input", "0x6c000")
    counted = page.wait_for("""(() => { const t = document.querySelector("#t-segments .hint").textContent;
                                        return / of /.test(t) && t; })()""")
    segments = [s for tile in app["tiles"] for s in tile["segments"]]
    matching = sum(1 for s in segments if s["address"] == 0x6C000)
    assert counted == f"{matching} of {len(segments)} rows"

    page.evaluate("window.scrollTo(0, 0)")
    check_axis_labels_apart(page)
    check_screenshot(page, "many.png")


def test_refused_package_read_without_verifying_marks_what_the_rules_reject(open_report):
    page = open_report("refused")
    assert 'first rule that fails: Invalid("overlapping segments on tile 0")' in text(page, "#summary")
    rejected = [s for s in segments_of(page, "#bands") if s["rejected"]]
    # Red outlined; the blob-backed part solid red, the zero-filled rest light red.
    assert [[s["tile"], s["address"], s["violation"], s["fill"], s["outline"]] for s in rejected] == [
        ["0", "0x60000", "overlapping segments on tile 0", "#d62728", "#d62728"],
        ["0", "0x61000", "overlapping segments on tile 0", "#f4a3a4", "#d62728"],
        ["7", "0x1000", "invalid segment on tile 7", "#d62728", "#d62728"],
    ]
    for s in rejected:
        assert s["title"].endswith("; rejected: " + s["violation"]), s["title"]
    slices = page.evaluate("""[...document.querySelectorAll("#bands .slice.rejected")]
                                .map((s) => [s.dataset.tile, s.dataset.violation, s.getAttribute("stroke")])""")
    assert slices == [["42", "binding scores references invalid tile memory", "#d62728"]]
    assert page.evaluate("document.querySelectorAll('#t-segments .tr.rejected').length") == 3
    check_axis_labels_apart(page)
    check_screenshot(page, "refused.png")


def test_a_16_byte_segment_and_three_nearby_markers_are_each_visible_and_hoverable(open_report):
    page = open_report("small")
    # A point inside each element (a marker's body is the right end of its box,
    # its tip on its address), and whether the page has that element on top there.
    drawn = page.evaluate("""[...document.querySelectorAll(
            '#bands .band-row svg g.segment[data-tile="9"] rect, #bands .band-row svg .marker[data-tile="9"]')]
        .map((n) => { const r = n.getBoundingClientRect(), marker = n.classList.contains("marker");
                      const top = document.elementFromPoint(marker ? r.right - 4 : r.x + r.width / 2,
                                                            marker ? r.top + 2 : r.y + r.height / 2);
                      return [n.getAttribute("class"), n.dataset.kind ?? null, r.width, top === n]; })""")
    assert [(cls, kind) for cls, kind, _, _ in drawn] == [("file", None), ("marker", "entry"), ("marker", "command"),
                                                          ("marker", "diagnostic")]
    for cls, kind, width, on_top in drawn:
        assert width >= 2, (cls, kind, width)
        assert on_top, (cls, kind)
    segment = segments_of(page, '#bands .band-row')
    titles = [s["title"] for s in segment if s["tile"] == "9"]
    assert len(titles) == 1
    assert titles[0].startswith(
        "tile 9 segment 0: 0x70000..0x70010, 16 bytes of memory, 16 from blob 0 at offset 0, flags 0x5")


def test_duplicate_tiles_are_marked_and_the_zoom_opens_on_the_first_rejected_tile(open_report):
    page = open_report("duplicate")
    assert 'first rule that fails: Invalid("invalid segment on tile 7")' in text(page, "#summary")
    assert page.evaluate("document.getElementById('zoom-svg').dataset.tile") == "7"
    duplicates = page.evaluate("""[...document.querySelectorAll("#bands .band-row")]
        .filter((row) => row.querySelector("svg.duplicate")).map((row) => row.querySelector(".label").textContent)""")
    assert duplicates == ["tile 1", "tile 1"]


def data_span(html):
    """Where the report's data, JSON in its script element, lies in `html`."""
    start = html.index('id="report-data">') + len('id="report-data">')
    return start, html.index("</script>", start)


def report_data(name):
    html = (PACKAGES / f"{name}.html").read_text()
    start, end = data_span(html)
    return json.loads(html[start:end])


def occupied(tile, low, high):
    """Bytes of the window low..high that the tile's segments cover, each counted once."""
    clamp = lambda a: min(max(a, low), high)
    used, reach = 0, low
    for start, end in sorted((clamp(s["address"]), clamp(s["address"] + s["memory_size"])) for s in tile["segments"]):
        used += max(0, end - max(start, reach))
        reach = max(reach, end)
    return used


def model_tables(app, window):
    """The rows of each table of the report as the model gives them: dicts of
    a value for each column name, in the report's row order."""
    exchange, tiles = app["host_exchange"], app["tiles"]
    bindings = [dict(b, list=name[:-1]) for name in ("inputs", "outputs", "weights") for b in app[name]]
    return {
        "blobs": [dict(b, index=i, decoded_size=b["size"], ratio=f"{b['size'] / b['stored_size']:.3f}")
                  for i, b in enumerate(app["blobs"])],
        "tiles": [dict(t, index=i, occupied=occupied(t, *window)) for i, t in enumerate(tiles)],
        "segments": [dict(s, tile=t["physical_tile"], index=k) for t in tiles for k, s in enumerate(t["segments"])],
        "bindings": bindings,
        "slices": [dict(s, binding=b) for b, binding in enumerate(bindings) for s in binding["slices"]],
        "host_exchange": [exchange],
        "host_pages": exchange["pages"],
        "host_calls": [dict(c, index=i) for i, c in enumerate(exchange["calls"])],
        "host_slices": [dict(s, call=c, direction=d) for c, call in enumerate(exchange["calls"])
                        for d in ("input", "output") for s in call[d + "s"]],
        "entry_points": app["entry_points"],
        "config_writes": app["device_config_writes"],
    }


def shown_cell(column, value):
    """What the page shows of `value` in `column`: its text and, where that
    tells the value, its title (the exact figure of a size shown in units, the
    decimal one of a hexadecimal number); None where the test does not read it."""
    if column.get("count"):
        value = len(value)
    if isinstance(value, list):
        return "[" + ", ".join(map(str, value)) + "]", None
    if column.get("hex"):
        return "0x" + format(value, "x").zfill(column.get("digits", 0)), str(value)
    if re.search("(^|_)size$", column["name"]) or column["name"] in ("occupied", "bytes"):
        return None, f"{value:,} bytes"
    return str(value), None


def summary(page):
    """The summary's entries: term -> (text, title)."""
    return {term: (text, title) for term, text, title in page.evaluate("""[...document.querySelectorAll("#summary dt")]
        .map((dt) => [dt.textContent, dt.nextElementSibling.textContent, dt.nextElementSibling.title])""")}


def check_tables_and_totals(page, name):
    """Every cell of every table of the report (the tables and columns that its
    data lists) shows the model's value, and the summary's totals are the
    model's sums, exact to the byte. Returns the data and the model."""
    data, app = report_data(name), model(name)
    expected = model_tables(app, data["window"])
    tables = {table: value["columns"] for table, value in data.items() if isinstance(value, dict) and "columns" in value}
    assert tables.keys() == expected.keys()
    shown = page.evaluate("""Object.fromEntries([...document.querySelectorAll(".table-box")].map((box) => [box.id.slice(2), {
        columns: [...box.querySelectorAll(".thead button")].map((b) => b.textContent),
        rows: [...box.querySelectorAll(".tr")].sort((a, b) => a.dataset.row - b.dataset.row)
                .map((row) => [...row.children].map((cell) => [cell.textContent, cell.title]))}]))""")
    wrong = []
    for table, columns in tables.items():
        assert shown[table]["columns"][:len(columns)] == [c["name"] for c in columns]
        assert len(shown[table]["rows"]) == len(expected[table]) == data[table]["length"], table
        for r, (row, cells) in enumerate(zip(expected[table], shown[table]["rows"])):
            for column, (text, title) in zip(columns, cells):
                value = row[column["name"]]
                want_text, want_title = shown_cell(column, value)
                if want_text not in (None, text) or want_title not in (None, title):
                    wrong.append(f"{table}[{r}].{column['name']}: {text!r} titled {title!r}, of the model's {value!r}")
    assert wrong == [], "\n".join(wrong)

    titles = {term: title for term, (_, title) in summary(page).items()}
    segments = [s for t in app["tiles"] for s in t["segments"]]
    total = lambda records, field: f"{sum(r[field] for r in records):,} bytes"
    assert titles["Blobs"] == f"{total(app['blobs'], 'stored_size')} stored, {total(app['blobs'], 'size')} decoded"
    assert titles["Tiles"] == f"{total(segments, 'file_size')} from blobs, {total(segments, 'memory_size')} of tile memory"
    assert titles["Host exchange"] == total(app["host_exchange"]["pages"], "size")
    return data, app


def test_a_valid_package_with_an_8_gib_host_page_shows_its_64_bit_values_whole(open_report):
    page = open_report("wide")
    check_tables_and_totals(page, "wide")
    # The page's size is the only value of its column, which the page is given once.
    assert summary(page)["Host exchange"] == ("1 page, 8.00 GiB, 1 call", "8,589,934,592 bytes")
    assert page.evaluate("document.querySelector('#t-host_pages .tr .td:nth-child(2)').textContent") == "8.00 GiB"


def test_every_form_of_a_column_shows_numbers_up_to_64_bits_whole(open_report):
    page = open_report("extremes")
    data, app = check_tables_and_totals(page, "extremes")
    # The package holds, in each form that a column takes, the largest value of
    # a 32-bit field and numbers past it, up to 2^64 - 1.
    held = {}
    for table, rows in model_tables(app, data["window"]).items():
        for column, encoded in zip(data[table]["columns"], data[table]["data"]):
            form = next(f for f in ("const", "step", "plain", "delta", "dict", "values") if f in encoded)
            held.setdefault(form, set()).update(v for row in rows for v in [row[column["name"]]] if isinstance(v, int))
    assert {2**32 - 1, 2**32, 2**53 - 1, 2**64 - 1} <= held["const"]
    assert 2**32 - 1 in held["plain"]
    for form in ("step", "delta", "dict", "values"):
        assert 2**32 - 1 in held[form] and max(held[form]) >= 2**32, form
    assert 2**64 - 1 in held["values"]
    assert sum(p["size"] for p in app["host_exchange"]["pages"]) > 2**64, "the summary's total of the pages"


def packed_column(data):
    return next(column for table in data.values() if isinstance(table, dict) and "data" in table
                for column in table["data"] if "plain" in column)


@pytest.mark.parametrize("damage", [
    ("the stream", lambda data: data["bytes"].update(deflate="AAAA" + data["bytes"]["deflate"][4:])),
    ("its length", lambda data: data["bytes"].update(size=data["bytes"]["size"] + 1)),
    ("not base64", lambda data: data["bytes"].update(deflate="!!" + data["bytes"]["deflate"][2:])),
    ("a column past the bytes", lambda data: packed_column(data).update(plain=1 << 30)),
], ids=lambda damage: damage[0])
def test_a_report_with_damaged_data_says_so_and_is_never_ready(browser, tmp_path, damage):
    html = (PACKAGES / "many.html").read_text()
    start, end = data_span(html)
    data = json.loads(html[start:end])
    damage[1](data)
    damaged = tmp_path / "damaged.html"
    damaged.write_text(html[:start] + json.dumps(data) + html[end:])
    page = browser.new_page(1300, 1000)
    try:
        page.open(damaged.as_uri())
        message = page.wait_for("document.getElementById('error').textContent", timeout=20)
        assert message.startswith("This report failed to draw: ") and "damaged" in message
        assert page.evaluate("document.body.dataset.ready") is None
    finally:
        page.close()
