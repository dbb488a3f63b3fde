// The open alerts behind the badge, by card: what is wrong with each in words, and a button
// that takes you to the card. It counts what the badge and the banner count, and follows the
// alerts while it is open.
const Trouble = (() => {
  const dlg = () => document.getElementById("sheet");
  const isOpen = () => dlg().open && dlg().dataset.kind === "trouble";

  // Cards in the grid's order first; cards the view leaves out after them.
  function ordered() {
    const pos = new Map(App.shown.map((k, i) => [k, i]));
    return Alerts.byCard().sort((a, b) => (pos.get(a.key) ?? 1e9) - (pos.get(b.key) ?? 1e9));
  }

  // An alert in words: a silent unit says for how long, an acknowledged one by whom.
  function words(a) {
    const ch = App.cards.get(a.card)?.ch;
    const quiet = a.kind === "nodata" && ch ? Fmt.staleFor(ch) : null;
    const text = quiet !== null ? `no data for ${Fmt.span(quiet)}` : Alerts.words(a);
    return a.acked ? `${text} (acknowledged by ${a.acked_by})` : text;
  }

  function go(key) {
    Sheet.close();
    if (!App.focusCard(key)) {
      const card = App.cards.get(key);
      if (card) CardSheet.open(card);
    }
  }

  function item(key) {
    const li = el("li", "");
    li.dataset.key = key;
    const b = el("button", "btn trouble-item", li);
    b.type = "button";
    el("b", "", b);
    el("span", "", b);
    b.addEventListener("click", () => go(key));
    return li;
  }

  // Rows are kept and only their texts change, so a finger or the keyboard focus is not lost.
  function fill(list, head) {
    const items = ordered();
    setText(head, Alerts.count().words || "No open alerts");
    const old = new Map([...list.children].filter((li) => li.dataset.key).map((li) => [li.dataset.key, li]));
    const nodes = items.map(({ key, alerts }) => {
      const li = old.get(key) || item(key);
      const name = App.cards.get(key)?.displayName || alerts[0].label || key;
      setText(li.querySelector("b"), name);
      setText(li.querySelector("span"), alerts.map(words).join(" · ") + (App.shown.includes(key) ? "" : " · not in this view"));
      return li;
    });
    if (!nodes.length) {
      const none = el("li", "hint");
      none.textContent = "Nothing is in trouble now.";
      nodes.push(none);
    }
    const same = nodes.length === list.children.length && nodes.every((n, i) => list.children[i] === n);
    if (!same) list.replaceChildren(...nodes);
  }

  function open() {
    Sheet.open("Cards in trouble", (d) => {
      d.dataset.kind = "trouble";
      const head = el("p", "trouble-count", d);
      fill(el("ul", "trouble-list", d), head);
    });
  }

  function refresh() {
    if (!isOpen()) return;
    const list = dlg().querySelector(".trouble-list");
    if (list) fill(list, dlg().querySelector(".trouble-count"));
  }

  return { open, refresh };
})();
