// The page's building blocks, loaded before every feature: element builders, form fields, the
// toast, and a POST that says what went wrong. Feature files build their parts from these and
// expose one object each.

function el(tag, cls, parent) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (parent) parent.appendChild(e);
  return e;
}

// Changes the text or a class only when it differs, so an update every second costs nothing.
function setText(e, text) { if (e.textContent !== text) e.textContent = text; }
function toggle(e, cls, on) { if (e.classList.contains(cls) !== on) e.classList.toggle(cls, on); }

// A plain button (not a form submit) with its text and what a press does.
function button(parent, text, onClick, cls = "btn") {
  const b = el("button", cls, parent);
  b.type = "button";
  b.textContent = text;
  if (onClick) b.addEventListener("click", onClick);
  return b;
}

// A check box inside its label: "[x] text". Returns the box.
function checkbox(parent, text, checked, onChange, cls = "check") {
  const row = el("label", cls, parent);
  const box = el("input", "", row);
  box.type = "checkbox";
  box.checked = !!checked;
  row.append(` ${text}`);
  if (onChange) box.addEventListener("change", onChange);
  return box;
}

// A label and its input, joined by a fresh id. Returns the input.
function field(parent, labelText, input) {
  const id = `f-${Math.random().toString(36).slice(2)}`;
  const l = el("label", "", parent);
  l.textContent = labelText;
  l.htmlFor = id;
  input.id = id;
  parent.appendChild(input);
  return input;
}

// A short message at the foot of the screen for a few seconds. While a sheet is open it shows
// inside the sheet: a modal sheet covers everything else on the page, and the message must be
// seen where the action was taken. A sheet that closes hands it back to the page.
const Toast = {
  show(text) {
    let t = document.getElementById("toast");
    if (!t) { t = el("div", "toast", document.body); t.id = "toast"; t.setAttribute("role", "alert"); }
    const sheet = [...document.querySelectorAll("dialog[open]")].pop();   // the one on top
    const home = sheet || document.body;
    if (t.parentElement !== home) home.append(t);
    if (sheet) sheet.addEventListener("close", () => { if (t.parentElement === sheet) document.body.append(t); }, { once: true });
    t.textContent = text;
    t.hidden = false;
    clearTimeout(Toast.timer);
    Toast.timer = setTimeout(() => { t.hidden = true; }, 4000);
  },
};

// POSTs and returns the answer; on failure shows the host's own error (or failText) and
// returns null.
async function postOrSay(path, query, body, failText) {
  try {
    return await Api.post(path, query, body);
  } catch (e) {
    Toast.show((e.body && e.body.error) || failText);
    return null;
  }
}
