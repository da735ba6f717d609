// The operator page: renders the station's state from /api/events (server-sent events).
// Every text from the database (serials, test names, messages) goes in with textContent,
// never as HTML.
"use strict";

const $ = (id) => document.getElementById(id);

function text(id, value) {
  $(id).textContent = value === null || value === undefined || value === "" ? "–" : String(value);
}

function cell(row, value) {
  const td = document.createElement("td");
  td.textContent = value === null || value === undefined ? "" : String(value);
  row.appendChild(td);
  return td;
}

function hex(pid) {
  return pid === null || pid === undefined ? null : pid.toString(16);
}

function verdictWord(verdict) {
  return verdict === "pass" ? "PASS" : verdict === "fail" ? "FAIL" : "…";
}

function shortTime(iso) {
  return iso ? iso.replace("T", " ").slice(0, 19) : "";
}

const STEPS = {
  plug: "Plug in a unit",
  start: "Unit ready: press Start",
  testing: "Testing",
  unplug: "Unplug the unit",
  done: "The station has stopped",
};

function measurementText(m) {
  const unit = m.unit ? " " + m.unit : "";
  const limits = [];
  if (m.low !== null) limits.push("low " + m.low + unit);
  if (m.high !== null) limits.push("high " + m.high + unit);
  return m.name + " = " + m.value + unit + (limits.length ? " (" + limits.join(", ") + ")" : "") +
    " " + m.verdict.toUpperCase();
}

function render(state) {
  text("station", state.station);
  const problem = state.error || (state.runner && state.runner.problem);
  $("error").textContent = problem || "";
  $("error").hidden = !problem;
  const day = state.day;
  text("yield", day.tested ? day.passed + " of " + day.tested + " passed (" +
    Math.round((100 * day.passed) / day.tested) + " %)" : "no units yet");

  const run = state.run;
  const unit = state.unit;
  const runner = state.runner;
  text("serial", unit ? unit.serial : null);
  text("pid", unit ? hex(unit.product_id) : null);
  text("run-id", run ? run.run_id : null);

  const verdict = $("verdict");
  verdict.textContent = state.verdict || "NO RUN YET";
  verdict.className = (state.verdict || "none").toLowerCase();

  const progress = $("progress");
  if (run && run.tests_total) {
    progress.max = run.tests_total;
    progress.value = Math.min(run.tests_done, run.tests_total);
    text("progress-text", run.tests_done + " of " + run.tests_total + " tests");
  } else {
    progress.max = 1;
    progress.value = 0;
    text("progress-text", run ? run.tests_done + " tests" : null);
  }

  const list = $("failures");
  list.replaceChildren();
  for (const f of state.failures) {
    const item = document.createElement("li");
    const name = document.createElement("div");
    name.className = "node";
    name.textContent = f.node_id + (f.outcome === "error" ? " (error)" : "");
    item.appendChild(name);
    if (f.message) {
      const message = document.createElement("pre");
      message.textContent = f.message;
      item.appendChild(message);
    }
    for (const m of f.measurements) {
      const line = document.createElement("div");
      line.className = "measurement " + m.verdict;
      line.textContent = measurementText(m);
      item.appendChild(line);
    }
    list.appendChild(item);
  }
  $("failures-box").hidden = state.failures.length === 0;

  const step = $("step");
  step.textContent = runner ? STEPS[runner.step] || runner.step : "";
  if (runner && runner.serial && runner.step !== "testing") step.textContent += " (" + runner.serial + ")";
  $("start").hidden = !(runner && runner.start_button);
  $("start").disabled = !(runner && runner.step === "start");

  const body = $("last").tBodies[0];
  body.replaceChildren();
  for (const u of state.last) {
    const row = document.createElement("tr");
    cell(row, u.serial);
    cell(row, hex(u.product_id));
    cell(row, verdictWord(u.verdict)).className = u.verdict || "";
    cell(row, shortTime(u.started_at));
    body.appendChild(row);
  }
}

function connect() {
  const events = new EventSource("/api/events");
  events.addEventListener("state", (e) => {
    $("live").textContent = "live";
    $("live").className = "online";
    render(JSON.parse(e.data));
  });
  events.onerror = () => {
    $("live").textContent = "reconnecting";
    $("live").className = "offline";
  };
}

async function start() {
  $("start").disabled = true;
  await fetch("/api/start", { method: "POST" });
}

async function lookup(e) {
  e.preventDefault();
  const serial = $("lookup-serial").value;
  const answer = await fetch("/api/serial?serial=" + encodeURIComponent(serial));
  const data = await answer.json();
  const body = $("history").tBodies[0];
  body.replaceChildren();
  for (const r of data.runs) {
    const row = document.createElement("tr");
    cell(row, r.run_id);
    cell(row, r.station);
    cell(row, shortTime(r.started_at));
    cell(row, r.verdict ? verdictWord(r.verdict) : r.outcome || "running").className = r.verdict || "";
    cell(row, r.failures.map((f) => f.node_id + (f.message ? ": " + f.message : "")).join("\n"));
    body.appendChild(row);
  }
  $("history").hidden = data.runs.length === 0;
  $("history-serial").textContent = data.serial;
  $("history-none").hidden = data.runs.length !== 0;
}

document.addEventListener("DOMContentLoaded", () => {
  $("start").addEventListener("click", start);
  $("lookup").addEventListener("submit", lookup);
  connect();
});
