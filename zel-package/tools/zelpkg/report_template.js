// A module script, for the top-level await that inflates the column bytes.
const fail = (message) => {
  const box = document.getElementById("error");
  box.style.display = "block";
  box.textContent = "This report failed to draw: " + message;
};
window.addEventListener("error", (event) => fail(event.error && event.error.message ? event.error.message : event.message));
window.addEventListener("unhandledrejection", (event) => fail(event.reason && event.reason.message ? event.reason.message : String(event.reason)));

const D = JSON.parse(document.getElementById("report-data").textContent);

// ---- the tables, column by column ----------------------------------------
// Each table comes as its columns' descriptions, its row count and one
// encoded column each (see report_html.cpp); here each column becomes an
// array, a typed one for numbers: table.cols[c][r] is the value of row r.
function bytesOf(b64) {
  const text = atob(b64), bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return bytes;
}
// The packed integers of all columns, inflated from their zlib stream.
async function inflated({ size, deflate }) {
  let bytes;
  try {
    const stream = new Blob([bytesOf(deflate)]).stream().pipeThrough(new DecompressionStream("deflate"));
    bytes = new Uint8Array(await new Response(stream).arrayBuffer());
  } catch (error) {
    throw new Error("the report's data is damaged (" + error.message + ")");
  }
  if (bytes.length !== size) throw new Error("the report's data is damaged (" + bytes.length + " bytes, not " + size + ")");
  return bytes;
}
const BYTES = await inflated(D.bytes);
// The packed integers at byte `at` as a typed array read in place (typed
// arrays use the machine's byte order, and the data is little-endian, as
// every machine that runs a browser is: a big-endian one reads them one by
// one).
const LITTLE_ENDIAN = new Uint8Array(Uint16Array.of(1).buffer)[0] === 1;
const VIEWS = { false: { 1: Uint8Array, 2: Uint16Array, 4: Uint32Array }, true: { 1: Int8Array, 2: Int16Array, 4: Int32Array } };
function integers(at, width, signed, count) {
  const View = VIEWS[signed][width];
  if (!View || at % 4 !== 0 || at + count * width > BYTES.length) throw new Error("a column of the report's data is damaged");
  if (LITTLE_ENDIAN || width === 1) return new View(BYTES.buffer, BYTES.byteOffset + at, count);
  const data = new DataView(BYTES.buffer, BYTES.byteOffset + at), out = new View(count), get = "get" + View.name.replace("Array", "");
  for (let i = 0; i < count; i++) out[i] = data[get](i * width, true);
  return out;
}
// A column of numbers is a Uint32Array, or a Float64Array where it holds
// numbers of 2^32 and more ("big"); a column of texts is an Array.
function decodeColumn(e, n) {
  const Numbers = e.big ? Float64Array : Uint32Array;
  if ("const" in e) return typeof e.const === "number" ? new Numbers(n).fill(e.const) : new Array(n).fill(e.const);
  if ("step" in e) { const out = new Numbers(n); for (let i = 0; i < n; i++) out[i] = e.start + i * e.step; return out; }
  if ("plain" in e) return new Numbers(integers(e.plain, e.width, false, n));
  if ("delta" in e) {
    // Widened first, so that the loop reads one kind of array.
    const out = new Numbers(n), d = new Int32Array(integers(e.delta, e.width, true, Math.max(0, n - 1)));
    let v = e.start;
    if (n > 0) out[0] = v;
    for (let i = 1; i < n; i++) { v += d[i - 1]; out[i] = v; }
    return out;
  }
  if ("dict" in e) {
    const codes = new Uint32Array(integers(e.codes, e.width, false, n));
    if (e.dict.every((v) => typeof v === "number")) {
      const dict = Numbers.from(e.dict), out = new Numbers(n);
      for (let i = 0; i < n; i++) out[i] = dict[codes[i]];
      return out;
    }
    const out = new Array(n);
    for (let i = 0; i < n; i++) out[i] = e.dict[codes[i]];
    return out;
  }
  return e.values;
}
for (const name in D) {
  if (D[name] && D[name].data) D[name].cols = D[name].data.map((e) => decodeColumn(e, D[name].length));
}
const SVGNS = "http://www.w3.org/2000/svg";
const [BASE, END] = D.window;
const SPAN = END - BASE;
// Colours, legends, markers ([kind, field of the tile, colour]) and tooltips
// come with the data, from the same source as the SVG of `zelpkg map`.
const P = D.picture;
const FLAG_COLOURS = P.flag_colours, OCCUPANCY = P.occupancy_colours, MARKERS = P.markers;
const REJECTED = P.rejected, REJECTED_LIGHT = P.rejected_light, FREE = P.free;
const PITCH = 26, BAND_HEIGHT = 18, LABEL = 98, LABEL_GAP = 8;

// ---- numbers and texts --------------------------------------------------
const big = (v) => typeof v === "string" ? BigInt(v) : v;
const hex = (v, digits = 0) => "0x" + big(v).toString(16).padStart(digits, "0");  // digits: a register's width
const grouped = (v) => big(v).toLocaleString("en-US");
const plural = (n, noun) => n + " " + noun + (n === 1 ? "" : "s");
function human(v) {
  const n = Number(big(v));
  const units = ["bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"];
  let i = 0, x = n;
  while (x >= 1024 && i < units.length - 1) { x /= 1024; i++; }
  return i === 0 ? n + " bytes" : x.toFixed(x < 10 ? 2 : 1) + " " + units[i];
}
const exact = (v) => grouped(v) + " bytes";
const isSize = (column) => /(^|_)size$/.test(column.name) || column.name === "occupied" || column.name === "bytes";
function cellText(column, v) {
  if (v === null || v === undefined) return "";
  if (Array.isArray(v)) return "[" + v.join(", ") + "]";
  if (column.hex) return hex(v, column.digits);
  if (isSize(column)) return human(v);
  return String(v);
}
function cellTitle(column, v) {
  if (v === null || v === undefined || Array.isArray(v)) return "";
  if (isSize(column)) return exact(v);
  if (column.hex) return String(v);
  return typeof v === "string" && !column.hex ? v : "";
}
const col = (table, name) => D[table].columns.findIndex((c) => c.name === name);
const columnText = (column, v) => column.hex ? hex(v, column.digits) : String(v);
// The data- attributes of row `r` of a table: one per column but those in
// `skip`, named after it as in the SVG of `zelpkg map`.
function dataAttributes(table, r, skip, into) {
  D[table].columns.forEach((column, c) => {
    if (!skip.includes(column.name)) into["data-" + column.name.replace(/_/g, "-")] = columnText(column, D[table].cols[c][r]);
  });
  return into;
}
// A tooltip of P.tooltips with each {name} the value of that column of row
// `r`, or of `extra`.
function tooltip(template, table, r, extra) {
  return template.replace(/\{(\w+)\}/g, (_, name) => {
    if (name in extra) return String(extra[name]);
    const c = col(table, name);
    return columnText(D[table].columns[c], D[table].cols[c][r]);
  });
}

// ---- the model's shape, as indices into the rows ------------------------
// T[c][i]: column c of tile i; likewise segments, bindings and slices.
const T = D.tiles.cols, S = D.segments.cols, B = D.bindings.cols, L = D.slices.cols;
const TN = D.tiles.length, SN = D.segments.length, BN = D.bindings.length, LN = D.slices.length;
const TC = { id: col("tiles", "physical_tile"), occupied: col("tiles", "occupied"), count: col("tiles", "segments") };
for (const m of MARKERS) TC[m[1]] = col("tiles", m[1]);
const SC = { address: col("segments", "address"), memory: col("segments", "memory_size"), file: col("segments", "file_size"),
             flags: col("segments", "flags") };
const BC = { list: col("bindings", "list"), name: col("bindings", "name"), count: col("bindings", "slices") };
const LC = { binding: col("slices", "binding"), tile: col("slices", "tile"), address: col("slices", "tile_address"),
             size: col("slices", "size") };

const firstSegment = new Int32Array(TN + 1);
for (let i = 0; i < TN; i++) firstSegment[i + 1] = firstSegment[i] + Number(T[TC.count][i]);
const firstSlice = new Int32Array(BN + 1);
for (let i = 0; i < BN; i++) firstSlice[i + 1] = firstSlice[i] + Number(B[BC.count][i]);
const segmentViolation = new Map(D.segment_violations);
const sliceViolation = new Map(D.slice_violations);
const tileRejected = new Uint8Array(TN);
for (const [row] of D.segment_violations) {
  let lo = 0, hi = TN - 1;  // the tile whose segment rows hold `row`
  while (lo < hi) { const mid = (lo + hi + 1) >> 1; if (firstSegment[mid] <= row) lo = mid; else hi = mid - 1; }
  tileRejected[lo] = 1;
}
const flagValues = P.flag_values.map(Number);
const flagColour = new Map(flagValues.map((f, i) => [f, FLAG_COLOURS[i % FLAG_COLOURS.length]]));
// Physical tile -> its position in T, or the list of its positions where the
// package holds it more than once (only a package read without verification).
const tilePosition = new Map();
for (let i = 0; i < TN; i++) {
  const id = T[TC.id][i], at = tilePosition.get(id);
  tilePosition.set(id, at === undefined ? i : typeof at === "number" ? [at, i] : (at.push(i), at));
}
function positionsOf(id) {
  const at = tilePosition.get(id);
  return at === undefined ? [] : typeof at === "number" ? [at] : at;
}
// The slice rows of each physical tile, grouped by its first position:
// those of position i are sliceRows[sliceStart[i]] .. sliceRows[sliceStart[i + 1] - 1],
// in row order; orphanSlices are those of tiles that the package lacks.
const sliceStart = new Int32Array(TN + 1), slicePosition = new Int32Array(LN);
const orphanSlices = [];
for (let k = 0; k < LN; k++) {
  const at = tilePosition.get(L[LC.tile][k]);
  const i = at === undefined ? -1 : typeof at === "number" ? at : at[0];
  slicePosition[k] = i;
  if (i < 0) orphanSlices.push(k); else sliceStart[i + 1]++;
}
for (let i = 0; i < TN; i++) sliceStart[i + 1] += sliceStart[i];
const sliceRows = new Int32Array(sliceStart[TN]);
{
  const next = sliceStart.slice(0, TN);
  for (let k = 0; k < LN; k++) if (slicePosition[k] >= 0) sliceRows[next[slicePosition[k]]++] = k;
}
function slicesOf(id) {
  const i = positionsOf(id)[0];
  return i === undefined ? [] : sliceRows.subarray(sliceStart[i], sliceStart[i + 1]);
}
const bandCount = TN + (orphanSlices.length ? 1 : 0);
let highlighted = -1;  // binding row whose slices are highlighted
let selected = -1;     // tile position shown in the zoom panel

// ---- drawing ------------------------------------------------------------
function el(name, attributes, parent) {
  const node = document.createElementNS(SVGNS, name);
  for (const key in attributes) node.setAttribute(key, attributes[key]);
  if (parent) parent.appendChild(node);
  return node;
}
function titled(node, text) { el("title", {}, node).textContent = text; return node; }

// Draws tile position `tile` (or the slices of missing tiles, for -1) into
// `svg`, over addresses lo..hi mapped to x0..x0+width.
function drawBand(svg, tile, lo, hi, x0, width, y, height) {
  const x = (a) => x0 + (Math.min(Math.max(Number(big(a)), lo), hi) - lo) * width / (hi - lo);
  const span = (a, b, least) => { const left = x(a); const w = Math.max(x(b) - left, least); return [Math.min(left, x0 + width - w), w]; };
  const id = tile < 0 ? -1 : Number(T[TC.id][tile]);
  // A physical tile that the package holds more than once is outlined in red.
  const copies = tile < 0 ? 0 : positionsOf(id).length;
  const free = el("rect", { class: "free", x: x0, y, width, height, fill: tile < 0 ? REJECTED_LIGHT : FREE,
                            stroke: copies > 1 ? REJECTED : P.free_stroke }, svg);
  if (copies > 1) {
    free.setAttribute("stroke-width", 2);
    svg.classList.add("duplicate");
    titled(free, "tile " + id + ": the package holds " + copies + " tiles with this physical id");
  }
  if (tile >= 0) {
    for (let k = firstSegment[tile]; k < firstSegment[tile + 1]; k++) {
      const start = Number(S[SC.address][k]), memory = Number(S[SC.memory][k]), file = Number(S[SC.file][k]);
      const fileEnd = start + Math.min(file, memory), end = start + memory;
      const violation = segmentViolation.get(k);
      const g = el("g", dataAttributes("segments", k, [], { class: violation ? "segment rejected" : "segment" }), svg);
      if (violation) g.setAttribute("data-violation", violation);
      titled(g, tooltip(P.tooltips.segment, "segments", k, { end: hex(end) }) + (violation ? "; rejected: " + violation : ""));
      const solid = violation ? REJECTED : flagColour.get(Number(S[SC.flags][k]));
      // The whole segment at least the least width, split into its
      // blob-backed part and its zero-filled rest, each at least a pixel.
      const hasFile = fileEnd > start || memory === 0, hasZero = end > fileEnd;
      const [sx, w] = span(start, end, violation ? P.rejected_least_width : P.least_width);
      const fileWidth = !hasZero ? w : !hasFile ? 0 : Math.min(Math.max(x(fileEnd) - x(start), 1), w - 1);
      if (hasFile) el("rect", { class: "file", x: sx, y, width: fileWidth, height, fill: solid }, g);
      if (hasZero) {
        el("rect", { class: "zero", x: sx + fileWidth, y, width: w - fileWidth, height, fill: violation ? REJECTED_LIGHT : solid,
                     "fill-opacity": violation ? 1 : P.zero_fill_opacity }, g);
      }
      if (violation) {
        el("rect", { class: "outline", x: sx, y, width: w, height, fill: "none", stroke: REJECTED, "stroke-width": 2 }, g);
      }
    }
  }
  for (const k of (tile < 0 ? orphanSlices : slicesOf(id))) {
    const binding = L[LC.binding][k], list = B[BC.list][binding], name = B[BC.name][binding];
    const start = Number(big(L[LC.address][k])), end = start + Number(big(L[LC.size][k]));
    const violation = sliceViolation.get(k);
    const [sx, w] = span(start, end, violation ? P.rejected_least_width : P.least_width);
    const r = el("rect", { class: "slice" + (violation ? " rejected" : "") + (binding === highlighted ? " highlight" : ""),
                           "data-list": list, "data-binding": name, "data-binding-row": binding,
                           "data-slice": k - firstSlice[binding] }, svg);
    for (const [name, value] of Object.entries(dataAttributes("slices", k, ["binding"], {}))) r.setAttribute(name, value);
    const drawn = { x: sx, y: y - 3, width: w, height: height + 6, fill: "none", stroke: violation ? REJECTED : P.slice_stroke,
                    "stroke-width": violation ? 2.5 : 1.5, "stroke-dasharray": violation ? "none" : "3 2" };
    for (const name in drawn) r.setAttribute(name, drawn[name]);
    if (violation) r.setAttribute("data-violation", violation);
    titled(r, tooltip(P.tooltips.slice, "slices", k, { list, name: JSON.stringify(name),
                                                      slice: k - firstSlice[binding], end: hex(end) }) +
              (violation ? "; rejected: " + violation : ""));
  }
  if (tile >= 0) {
    // Left to right, each marker at least a pitch right of the one before;
    // one moved off its address is joined to it by a line along the band.
    const placed = MARKERS.map(([kind, field, colour]) => ({ kind, colour, address: Number(T[TC[field]][tile]) }));
    let last = -Infinity;
    for (const m of [...placed].sort((a, b) => a.address - b.address)) {
      m.tip = x(m.address);
      m.body = Math.max(m.tip, last + P.marker_pitch);
      last = m.body;
    }
    for (const { kind, colour, address, tip, body } of placed) {
      const marker = el("path", { class: "marker", "data-kind": kind, "data-tile": id, "data-address": hex(address),
                                  d: "M" + body + " " + (y - 1) + " l-4 -7 h8 z" + (body === tip ? "" : " M" + tip + " " + (y - 1) + " H" + body),
                                  fill: colour }, svg);
      if (body !== tip) marker.setAttribute("stroke", colour);
      titled(marker,
             "tile " + id + " " + kind + " address " + hex(address) +
             (address < BASE || address >= END ? " (outside tile memory)" : ""));
    }
  }
}

function plotWidth() { return Math.max(300, document.getElementById("bands").clientWidth - LABEL - 24); }

function drawAxis(svg, lo, hi, x0, width, y) {
  let step = 2 ** Math.ceil(Math.log2((hi - lo) / 10));
  step = Math.max(step, 1);
  const ticks = [lo];
  for (let t = Math.ceil(lo / step) * step; t < hi; t += step) if (t > lo) ticks.push(t);
  ticks.push(hi);
  const xOf = (t) => x0 + (t - lo) * width / (hi - lo);
  // Labels never touch, whatever their anchor: one that would come within
  // LABEL_GAP of the label kept before it is dropped; the last one is always
  // shown, and drops the labels before it that it would touch.
  const kept = [];
  for (const t of ticks) {
    const x = xOf(t);
    el("line", { x1: x, x2: x, y1: y + 2, y2: y + 8, stroke: "#888" }, svg);
    const anchor = t === lo ? "start" : t === hi ? "end" : "middle";
    const label = el("text", { class: "tick-label", x, y, "text-anchor": anchor }, svg);
    label.textContent = hex(t);
    const box = label.getBBox();
    const touches = () => kept.length > 0 && box.x < kept[kept.length - 1].right + LABEL_GAP;
    if (t !== hi && touches()) {
      label.remove();
      continue;
    }
    while (touches()) kept.pop().label.remove();
    kept.push({ label, right: box.x + box.width });
  }
}

function renderAxis() {
  const box = document.getElementById("axis");
  box.textContent = "";
  const svg = el("svg", { width: LABEL + plotWidth() + 10, height: 22 }, box);
  drawAxis(svg, BASE, END, LABEL, plotWidth(), 10);
}

function renderBands() {
  const box = document.getElementById("bands");
  const spacer = box.firstElementChild;
  spacer.style.height = bandCount * PITCH + "px";
  box.style.height = Math.min(bandCount * PITCH + 4, 420) + "px";
  for (const row of [...box.querySelectorAll(".band-row")]) row.remove();
  const first = Math.max(0, Math.floor(box.scrollTop / PITCH) - 2);
  const last = Math.min(bandCount, Math.ceil((box.scrollTop + box.clientHeight) / PITCH) + 2);
  const width = plotWidth();
  for (let i = first; i < last; i++) {
    const tile = i < TN ? i : -1;
    const row = document.createElement("div");
    row.className = "band-row" + (tile >= 0 && tile === selected ? " selected" : "");
    row.style.top = i * PITCH + "px";
    row.dataset.position = tile;
    const label = document.createElement("span");
    label.className = "label";
    label.textContent = tile < 0 ? "no such tile" : "tile " + T[TC.id][tile];
    row.appendChild(label);
    const svg = el("svg", { width: width + 2, height: PITCH }, row);
    drawBand(svg, tile, BASE, END, 1, width, 5, BAND_HEIGHT);
    if (tile >= 0) row.addEventListener("click", () => select(tile, false));
    box.appendChild(row);
  }
}

function renderZoom() {
  const box = document.getElementById("zoom");
  if (selected < 0) return;
  box.textContent = "";
  const id = Number(T[TC.id][selected]);
  let lo = Infinity, hi = -Infinity;
  for (let k = firstSegment[selected]; k < firstSegment[selected + 1]; k++) {
    lo = Math.min(lo, Number(S[SC.address][k]));
    hi = Math.max(hi, Number(S[SC.address][k]) + Number(S[SC.memory][k]));
  }
  for (const k of slicesOf(id)) {
    lo = Math.min(lo, Number(big(L[LC.address][k])));
    hi = Math.max(hi, Number(big(L[LC.address][k])) + Number(big(L[LC.size][k])));
  }
  for (const [, field] of MARKERS) {
    const address = Number(T[TC[field]][selected]);
    if (address >= BASE && address < END) { lo = Math.min(lo, address); hi = Math.max(hi, address + 1); }
  }
  if (!(hi > lo)) { lo = BASE; hi = END; }
  const pad = Math.max(16, (hi - lo) * 0.05);
  lo = Math.max(BASE, Math.floor(lo - pad)); hi = Math.min(END, Math.ceil(hi + pad));
  if (hi <= lo) { lo = BASE; hi = END; }
  const heading = document.createElement("h3");
  heading.textContent = "tile " + id + ": " + plural(firstSegment[selected + 1] - firstSegment[selected], "segment") +
    ", " + human(T[TC.occupied][selected]) + " of the window used; showing " + hex(lo) + ".." + hex(hi);
  heading.title = exact(T[TC.occupied][selected]);
  box.appendChild(heading);
  const width = plotWidth() + LABEL - 10;
  const svg = el("svg", { id: "zoom-svg", width: width + 12, height: 80, "data-tile": id, "data-low": hex(lo), "data-high": hex(hi) }, box);
  drawAxis(svg, lo, hi, 5, width, 12);
  drawBand(svg, selected, lo, hi, 5, width, 34, 36);
}

function select(tile, scroll) {
  selected = tile;
  if (scroll) {
    const box = document.getElementById("bands");
    box.scrollTop = Math.max(0, tile * PITCH - box.clientHeight / 2);
  }
  renderZoom();
  renderBands();
  drawOverview();
}

// ---- overview ----------------------------------------------------------
const overview = { columns: 1, cell: 1, pixels: null };
// A CSS colour as the 32-bit word of its RGBA pixel, in the machine's byte order.
function pixelOf(colour) {
  const probe = document.createElement("canvas").getContext("2d");
  probe.fillStyle = colour;
  probe.fillRect(0, 0, 1, 1);
  return new Uint32Array(probe.getImageData(0, 0, 1, 1).data.buffer)[0];
}
function shadeOf(used) { return used === 0 ? 0 : Math.min(10, 1 + Math.floor(used / SPAN * 10)); }
function drawOverview() {
  const canvas = document.getElementById("overview");
  const n = TN;
  // Cells about four times wider a grid than tall, filling the width; at
  // least 2 pixels, so 100,000 tiles take some 170 rows.
  const width = plotWidth() + LABEL;
  overview.cell = Math.max(2, Math.min(24, Math.floor(width / Math.ceil(Math.sqrt(n * 4)))));
  overview.columns = Math.max(1, Math.floor(width / overview.cell));
  canvas.dataset.columns = overview.columns;
  canvas.dataset.cell = overview.cell;
  const rows = Math.ceil(n / overview.columns);
  canvas.width = overview.columns * overview.cell;
  canvas.height = Math.max(1, rows * overview.cell);
  const g = canvas.getContext("2d");
  const c = overview.cell, gap = c >= 6 ? 1 : 0;
  // The cells are written as pixels, one 32-bit word each: a fillRect per
  // tile costs a tenth of a second at 100,000 tiles.
  if (!overview.pixels) overview.pixels = OCCUPANCY.map(pixelOf);
  const image = g.createImageData(canvas.width, canvas.height), words = new Uint32Array(image.data.buffer);
  for (let i = 0; i < n; i++) {
    const x = (i % overview.columns) * c, y = Math.floor(i / overview.columns) * c;
    const pixel = overview.pixels[shadeOf(Number(T[TC.occupied][i]))];
    for (let row = y; row < y + c - gap; row++) words.fill(pixel, row * canvas.width + x, row * canvas.width + x + c - gap);
  }
  g.putImageData(image, 0, 0);
  for (let i = 0; i < n; i++) {
    const x = (i % overview.columns) * c, y = Math.floor(i / overview.columns) * c;
    if (tileRejected[i] || i === selected) {
      g.strokeStyle = i === selected ? "#000000" : REJECTED;
      g.lineWidth = 2;
      g.strokeRect(x + 1, y + 1, c - gap - 2, c - gap - 2);
    }
  }
  // The tiles that hold a slice of the hovered binding, wherever they are.
  const marked = [];
  if (highlighted >= 0) {
    g.strokeStyle = "#ff00c8";
    g.lineWidth = 2;
    for (let k = firstSlice[highlighted]; k < firstSlice[highlighted + 1]; k++) {
      for (const i of positionsOf(L[LC.tile][k])) {
        const x = (i % overview.columns) * c, y = Math.floor(i / overview.columns) * c;
        g.strokeRect(x - 1, y - 1, c + 1, c + 1);
        marked.push(T[TC.id][i]);
      }
    }
  }
  canvas.dataset.highlightedTiles = [...new Set(marked)].join(",");
}
function tileAt(event) {
  const canvas = document.getElementById("overview");
  const box = canvas.getBoundingClientRect();
  const column = Math.floor((event.clientX - box.left) / overview.cell);
  const i = Math.floor((event.clientY - box.top) / overview.cell) * overview.columns + column;
  return column >= 0 && column < overview.columns && i >= 0 && i < TN ? i : -1;
}
function tileSummary(i) {
  const used = Number(T[TC.occupied][i]);
  return "tile " + T[TC.id][i] + ": " + used + " of " + SPAN + " bytes used (" + (used / SPAN * 100).toFixed(1) + "%), " +
    plural(Number(T[TC.count][i]), "segment") + (tileRejected[i] ? "; a segment is rejected" : "");
}
function showTooltip(event, text) {
  const tip = document.getElementById("tooltip");
  tip.hidden = text === "";
  tip.textContent = text;
  tip.style.left = event.clientX + 14 + "px";
  tip.style.top = event.clientY + 14 + "px";
}

// ---- tables -------------------------------------------------------------
// A table over D[name]: sortable by any column, filtered by a text, and
// drawn only where it is scrolled to.
function makeTable(name, options = {}) {
  const box = document.getElementById("t-" + name);
  const data = D[name];
  const columns = data.columns.concat(options.extra ? options.extra.map((e) => e.column) : []);
  const value = (row, c) => c < data.columns.length ? data.cols[c][row] : options.extra[c - data.columns.length].value(row);
  const all = new Int32Array(data.length);  // the rows in their own order
  for (let r = 0; r < all.length; r++) all[r] = r;
  const template = "grid-template-columns: " + columns.map((c) => isSize(c) || c.name === "digest" || c.name === "violation" || c.name === "name" ? "minmax(110px, 2fr)" : "minmax(70px, 1fr)").join(" ");
  const tools = document.createElement("div");
  tools.className = "table-tools";
  const filter = document.createElement("input");
  filter.type = "search";
  filter.placeholder = "Filter " + name.replace(/_/g, " ");
  const count = document.createElement("span");
  count.className = "hint";
  tools.append(filter, count);
  const head = document.createElement("div");
  head.className = "thead";
  head.style.cssText = template;
  const scroller = document.createElement("div");
  scroller.className = "scroller";
  const spacer = document.createElement("div");
  spacer.className = "spacer";
  scroller.appendChild(spacer);
  box.append(tools, head, scroller);
  let order = all;
  let sort = { column: -1, descending: false };
  columns.forEach((column, c) => {
    const button = document.createElement("button");
    button.textContent = column.name;
    button.title = "Sort by " + column.name;
    button.addEventListener("click", () => {
      sort = { column: c, descending: sort.column === c ? !sort.descending : false };
      for (const b of head.children) b.removeAttribute("aria-sort");
      button.setAttribute("aria-sort", sort.descending ? "descending" : "ascending");
      refresh();
    });
    head.appendChild(button);
  });
  const compare = (a, b) => {
    const x = value(a, sort.column), y = value(b, sort.column);
    const p = typeof x === "string" && /^\d+$/.test(x) ? BigInt(x) : x;
    const q = typeof y === "string" && /^\d+$/.test(y) ? BigInt(y) : y;
    const r = p === q ? a - b : (p === null ? -1 : q === null ? 1 : p < q ? -1 : p > q ? 1 : a - b);
    return sort.descending ? -r : r;
  };
  function refresh() {
    const query = filter.value.trim().toLowerCase();
    let rows = all;
    if (query) {
      rows = rows.filter((r) => columns.some((column, c) => cellText(column, value(r, c)).toLowerCase().includes(query) ||
                                                          String(value(r, c)).toLowerCase().includes(query)));
    }
    if (sort.column >= 0) rows = (rows === all ? rows.slice() : rows).sort(compare);
    order = rows;
    count.textContent = order.length === data.length ? plural(order.length, "row") : order.length + " of " + plural(data.length, "row");
    spacer.style.height = order.length * 22 + "px";
    scroller.style.height = Math.min(order.length * 22 + 2, 330) + "px";
    draw();
  }
  function draw() {
    for (const row of [...scroller.querySelectorAll(".tr")]) row.remove();
    const first = Math.max(0, Math.floor(scroller.scrollTop / 22) - 3);
    const last = Math.min(order.length, Math.ceil((scroller.scrollTop + scroller.clientHeight) / 22) + 3);
    for (let i = first; i < last; i++) {
      const r = order[i];
      const line = document.createElement("div");
      line.className = "tr" + (options.rejected && options.rejected(r) ? " rejected" : "");
      line.style.cssText = template + "; top: " + i * 22 + "px";
      line.dataset.row = r;
      columns.forEach((column, c) => {
        const v = value(r, c);
        const cell = document.createElement("div");
        cell.className = "td";
        cell.textContent = cellText(column, v);
        const title = cellTitle(column, v);
        if (title) cell.title = title;
        line.appendChild(cell);
      });
      if (options.hover) {
        line.addEventListener("mouseenter", () => options.hover(r));
        line.addEventListener("mouseleave", () => options.hover(-1));
      }
      if (options.click) line.addEventListener("click", () => options.click(r));
      scroller.appendChild(line);
    }
  }
  let pending = 0;
  filter.addEventListener("input", () => { clearTimeout(pending); pending = setTimeout(refresh, 150); });
  scroller.addEventListener("scroll", () => requestAnimationFrame(draw));
  refresh();
}

// ---- summary ------------------------------------------------------------
function summary() {
  const dl = document.getElementById("summary");
  const add = (term, text, title, className) => {
    const dt = document.createElement("dt"); dt.textContent = term;
    const dd = document.createElement("dd"); dd.textContent = text;
    if (title) dd.title = title;
    if (className) dd.className = className;
    dl.append(dt, dd);
  };
  // A column's total, exact: a sum of doubles is while it stays within 2^53
  // (every partial sum is no larger), past that and for a column that holds
  // decimal strings the sum is a BigInt, which human() and exact() take alike.
  const sum = (table, name) => {
    const values = D[table].cols[col(table, name)];
    let total = 0;
    if (ArrayBuffer.isView(values)) for (let i = 0; i < values.length; i++) total += values[i];
    if (ArrayBuffer.isView(values) && total <= Number.MAX_SAFE_INTEGER) return total;
    let exactTotal = 0n;
    for (let i = 0; i < values.length; i++) exactTotal += BigInt(values[i]);
    return exactTotal;
  };
  add("File", D.file);
  add("Compiler version", D.compiler_version);
  add("Target", D.target + " (schema " + D.schema_version + ", tile memory " + hex(BASE) + ".." + hex(END) + ")");
  add("Build digest", D.build_digest);
  if (D.verified) {
    add("Verification", "verified: structural rules and build digest", "", "good");
  } else if (D.first_violation) {
    add("Verification", "read without verification; first rule that fails: " + D.first_violation, "", "bad");
  } else {
    add("Verification", "read without verification; the structural rules pass; build digest not compared", "", "");
  }
  const blobBytes = sum("blobs", "decoded_size");
  const storedBytes = sum("blobs", "stored_size");
  add("Blobs", D.blobs.length + ", " + human(storedBytes) + " stored, " + human(blobBytes) + " decoded",
      exact(storedBytes) + " stored, " + exact(blobBytes) + " decoded");
  const fileBytes = sum("segments", "file_size"), memoryBytes = sum("segments", "memory_size");
  add("Tiles", TN + ", " + plural(SN, "segment") + ", " + human(fileBytes) + " from blobs, " + human(memoryBytes) +
      " of tile memory", exact(fileBytes) + " from blobs, " + exact(memoryBytes) + " of tile memory");
  const lists = { input: 0, output: 0, weight: 0 };
  for (const list of B[BC.list]) lists[list]++;
  add("Bindings", plural(lists.input, "input") + ", " + plural(lists.output, "output") + ", " + plural(lists.weight, "weight") +
      ", " + plural(LN, "slice"));
  const pageBytes = sum("host_pages", "size");
  add("Host exchange", plural(D.host_pages.length, "page") + ", " + human(pageBytes) + ", " +
      plural(D.host_calls.length, "call"), exact(pageBytes));
  add("Entry points", String(D.entry_points.length));
  add("Config writes", String(D.config_writes.length));
  if (!D.verified) {
    add("Rejected", plural(D.segment_violations.length, "segment") + ", " + plural(D.slice_violations.length, "slice") +
        " (red in the picture)", "", D.segment_violations.length + D.slice_violations.length ? "bad" : "");
  }
}

function legends() {
  const swatch = (style, text) => {
    const item = document.createElement("span");
    const box = document.createElement("span");
    box.className = "swatch";
    box.style.cssText = style;
    item.append(box, text);
    return item;
  };
  const legend = document.getElementById("legend");
  const styles = {
    fill: (colour) => "background:" + colour,
    zero: (colour) => "background:" + colour + ";opacity:" + P.zero_fill_opacity,
    free: (colour) => "background:" + colour,
    slice: (colour) => "border:1.5px dashed " + colour,
    marker: (colour) => "background:" + colour,
  };
  for (const [id, entries] of [["legend", P.legend], ["occupancy-legend", P.occupancy_legend]]) {
    const box = document.getElementById(id);
    for (const entry of entries) box.appendChild(swatch(styles[entry.swatch](entry.colour), entry.label));
  }
}

// ---- start ----------------------------------------------------------------
summary();
legends();
renderAxis();
if (TN === 0) { renderBands(); drawOverview(); }  // else select() below draws them
const canvas = document.getElementById("overview");
canvas.addEventListener("mousemove", (event) => { const i = tileAt(event); showTooltip(event, i < 0 ? "" : tileSummary(i)); });
canvas.addEventListener("mouseleave", (event) => showTooltip(event, ""));
canvas.addEventListener("click", (event) => { const i = tileAt(event); if (i >= 0) select(i, true); });
document.getElementById("bands").addEventListener("scroll", () => requestAnimationFrame(renderBands));
window.addEventListener("resize", () => { renderAxis(); renderBands(); drawOverview(); renderZoom(); });

const segmentRejected = (r) => segmentViolation.has(r);
makeTable("blobs");
makeTable("tiles", { click: (r) => select(r, true), rejected: (r) => tileRejected[r] === 1 });
makeTable("segments", { rejected: segmentRejected,
  extra: [{ column: { name: "violation" }, value: (r) => segmentViolation.get(r) || null }] });
makeTable("bindings", { hover: (r) => { highlighted = r; renderBands(); renderZoom(); drawOverview(); } });
makeTable("slices", { rejected: (r) => sliceViolation.has(r),
  extra: [{ column: { name: "violation" }, value: (r) => sliceViolation.get(r) || null }] });
makeTable("host_exchange");
makeTable("host_pages");
makeTable("host_calls");
makeTable("host_slices");
makeTable("entry_points");
makeTable("config_writes");
// The page opens zoomed into the first tile that holds a rejected segment or
// slice, or else the first tile.
function firstRejectedTile() {
  let first = tileRejected.indexOf(1);
  for (const k of sliceViolation.keys()) {
    for (const i of positionsOf(L[LC.tile][k])) if (first < 0 || i < first) first = i;
  }
  return Math.max(first, 0);
}
if (TN > 0) select(firstRejectedTile(), true);
document.body.dataset.ready = "true";
