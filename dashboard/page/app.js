// The line view's page: the charts and tables from the server's summary, the latest
// units as they end (Server-Sent Events), and a unit's history by its serial number.
// Every text from a record is put on the page as text (textContent), never as markup.
"use strict";

const MAX_RECENT = 25;
const charts = {};
let summaryTimer = null;
let summaryRunning = false;
let summaryAgain = false;
// Whether the live events are open, and what the last read failed with (null once it
// succeeded; undefined before the first): the page is live only while it reads what is
// there now.
let streamOpen = false;
let streamOpened = false;  // it was open once
let readError;
let brokerProblem = "";

function read(error) {
  readError = error;
  if (error) document.getElementById("ports-empty").hidden = true;  // no longer known
  showState();
}

function showState() {
  const live = document.getElementById("live");
  if (readError === undefined || (readError === null && !streamOpened)) {
    live.textContent = "connecting";
    live.className = "live off";
  } else if (streamOpen && readError === null) {
    live.textContent = "live";
    live.className = "live on";
  } else {
    live.textContent = "not live";
    live.className = "live off";
  }
  const problems = [];
  if (readError) problems.push(readError);
  else if (streamOpened && !streamOpen) problems.push("The live events are not open: reconnecting.");
  if (brokerProblem) problems.push("MQTT: " + brokerProblem);
  const banner = document.getElementById("problem");
  banner.textContent = problems.join("\n");
  banner.hidden = problems.length === 0;
}

function cell(row, text, className) {
  const td = document.createElement("td");
  td.textContent = text === undefined || text === null || text === "" ? "-" : String(text);
  if (className) td.className = className;
  row.appendChild(td);
  return td;
}

function localTime(iso) {
  if (!iso) return "";
  const when = new Date(iso);
  if (isNaN(when.getTime())) return iso;
  return when.toLocaleString(undefined, { hour12: false });
}

function unitName(record) {
  return record.serial || "(no serial)";
}

function firmwareText(record) {
  if (record.operation !== "upgrade") return record.firmwareBefore || "";
  return (record.firmwareBefore || "?") + " \u2192 " + (record.firmwareAfter || "?");
}

function recentRow(record, isNew) {
  const row = document.createElement("tr");
  row.dataset.uuid = record.uuid || "";
  if (isNew) row.className = "new";
  cell(row, localTime(record.time));
  cell(row, record.station);
  cell(row, record.port);
  cell(row, unitName(record));
  cell(row, record.operation);
  cell(row, record.deviceKind);
  cell(row, firmwareText(record));
  cell(row, record.outcome, "outcome-" + record.outcome);
  cell(row, record.hexFile, "text");
  cell(row, record.failure, "text");
  return row;
}

function addRecent(record) {
  const body = document.querySelector("#recent tbody");
  body.insertBefore(recentRow(record, true), body.firstChild);
  while (body.rows.length > MAX_RECENT) body.deleteRow(body.rows.length - 1);
}

function makeChart(id, type, options) {
  const canvas = document.getElementById(id);
  charts[id] = new Chart(canvas, {
    type: type,
    data: { labels: [], datasets: [] },
    options: Object.assign({ responsive: true, maintainAspectRatio: false, animation: false }, options),
  });
}

function setChart(id, labels, datasets) {
  const chart = charts[id];
  chart.data.labels = labels;
  chart.data.datasets = datasets;
  chart.update();
}

function drawSummary(summary) {
  document.getElementById("window").textContent = "Charts: " + summary.window.label;
  brokerProblem = summary.broker || "";
  setChart("chart-hours", summary.hours.map((h) => h.label), [
    { label: "passed", data: summary.hours.map((h) => h.passed), backgroundColor: "#2e7d32" },
    { label: "failed", data: summary.hours.map((h) => h.failed), backgroundColor: "#c62828" },
  ]);
  setChart("chart-yield", summary.yield.map((y) => y.station), [
    {
      label: "first-pass yield (%)",
      data: summary.yield.map((y) => (y.units ? (100 * y.firstPass) / y.units : 0)),
      backgroundColor: "#0969da",
    },
  ]);
  setChart("chart-failures", summary.failures.map((f) => f.reason), [
    { label: "failures", data: summary.failures.map((f) => f.count), backgroundColor: "#c62828" },
  ]);
  const kinds = [...new Set(summary.firmware.map((f) => f.kind))];
  const versions = [...new Set(summary.firmware.map((f) => f.version))];
  const palette = ["#0969da", "#8250df", "#bf3989", "#1a7f37", "#9a6700", "#cf222e", "#57606a"];
  setChart(
    "chart-firmware",
    kinds,
    versions.map((version, i) => ({
      label: version,
      data: kinds.map((kind) => {
        const found = summary.firmware.find((f) => f.kind === kind && f.version === version);
        return found ? found.units : 0;
      }),
      backgroundColor: palette[i % palette.length],
    }))
  );
  drawPorts(summary.ports);
  const dropped = document.getElementById("ports-dropped");
  dropped.replaceChildren(
    ...(summary.dropped || []).map((text) => {
      const item = document.createElement("li");
      item.textContent = text;
      return item;
    })
  );
  dropped.hidden = !summary.dropped || summary.dropped.length === 0;
}

// Stations and ports in the order of the numbers in their names (1-2 before 1-10), as
// a person reads them, rather than the database's order of texts.
const byNumbers = new Intl.Collator(undefined, { numeric: true });

function drawPorts(ports) {
  const body = document.querySelector("#ports tbody");
  const rows = [];
  const ordered = [...ports].sort(
    (a, b) => byNumbers.compare(a.station, b.station) || byNumbers.compare(a.port, b.port)
  );
  for (const port of ordered) {
    const row = document.createElement("tr");
    cell(row, port.station);
    cell(row, port.port);
    const state = port.state || port.outcome;
    const text = port.percent !== undefined && port.state === "flashing"
      ? "flashing " + port.percent + "%"
      : state;
    cell(row, text, (port.state ? "state-" : "outcome-") + state);
    cell(row, port.serial);
    cell(row, port.deviceKind);
    cell(row, port.firmwareAfter);
    cell(row, localTime(port.time));
    rows.push(row);
  }
  body.replaceChildren(...rows);
  document.getElementById("ports-empty").hidden = ports.length > 0;
}

async function getJson(path) {
  const response = await fetch(path, { credentials: "same-origin", cache: "no-store" });
  if (!response.ok) throw new Error(path + ": " + response.status + " " + (await response.text()));
  return response.json();
}

async function refreshSummary() {
  if (summaryRunning) {
    summaryAgain = true;
    return;
  }
  summaryRunning = true;
  try {
    const summary = await getJson("/api/summary");
    drawSummary(summary);
    read(null);
    // The last summary, served while the server makes the next: ask again soon.
    if (summary.remaking) summarySoon();
  } catch (e) {
    read(String(e.message));
  } finally {
    summaryRunning = false;
    if (summaryAgain) {
      summaryAgain = false;
      refreshSummary();
    }
  }
}

function summarySoon() {
  if (summaryTimer !== null) return;
  summaryTimer = setTimeout(() => {
    summaryTimer = null;
    refreshSummary();
  }, 200);
}

function listen(after) {
  const events = new EventSource("/events?after=" + encodeURIComponent(after));
  events.addEventListener("open", () => {
    streamOpen = true;
    streamOpened = true;
    showState();
    // What was missed meanwhile.
    summarySoon();
  });
  events.addEventListener("error", () => {
    streamOpen = false;
    showState();
  });
  events.addEventListener("record", (event) => addRecent(JSON.parse(event.data)));
  events.addEventListener("changed", summarySoon);
}

async function findUnit(event) {
  event.preventDefault();
  const serial = document.getElementById("serial").value.trim();
  const status = document.getElementById("unit-status");
  const table = document.getElementById("unit");
  if (!serial) return;
  status.textContent = "Looking for " + serial + "...";
  try {
    const found = await getJson("/api/unit?serial=" + encodeURIComponent(serial));
    const rows = found.records.map((record) => {
      const row = document.createElement("tr");
      cell(row, localTime(record.time));
      cell(row, record.station);
      cell(row, record.port);
      cell(row, record.operation);
      cell(row, record.firmwareBefore);
      cell(row, record.firmwareAfter);
      cell(row, record.outcome, "outcome-" + record.outcome);
      cell(row, record.operator);
      cell(row, record.workOrder);
      cell(row, record.hexFile, "text");
      cell(row, record.failure, "text");
      return row;
    });
    table.querySelector("tbody").replaceChildren(...rows);
    table.hidden = rows.length === 0;
    status.textContent = rows.length
      ? "Unit " + serial + ": " + rows.length + " record" + (rows.length === 1 ? "" : "s")
      : "No record of unit " + serial + ".";
  } catch (e) {
    status.textContent = String(e.message);
    table.hidden = true;
  }
}

async function start() {
  const bar = { plugins: { legend: { position: "bottom" } } };
  makeChart("chart-hours", "bar", Object.assign({ scales: { x: { stacked: true }, y: { stacked: true, beginAtZero: true, ticks: { precision: 0 } } } }, bar));
  makeChart("chart-yield", "bar", Object.assign({ scales: { y: { min: 0, max: 100 } } }, bar));
  makeChart("chart-failures", "bar", Object.assign({ indexAxis: "y", scales: { x: { beginAtZero: true, ticks: { precision: 0 } } } }, bar));
  makeChart("chart-firmware", "bar", Object.assign({ scales: { x: { stacked: true }, y: { stacked: true, beginAtZero: true, ticks: { precision: 0 } } } }, bar));
  document.getElementById("find").addEventListener("submit", findUnit);
  let after = 0;
  try {
    const recent = await getJson("/api/recent");
    const body = document.querySelector("#recent tbody");
    body.replaceChildren(...recent.records.map((record) => recentRow(record, false)));
    after = recent.lastId;
    read(null);
  } catch (e) {
    read(String(e.message));
  }
  await refreshSummary();
  listen(after);
}

document.addEventListener("DOMContentLoaded", start);
