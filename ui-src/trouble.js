// The cards in trouble, behind the "N ALERTS" badge: what is wrong with each, in words, and a
// button that takes you to the card. The list follows the status while it is open.
const Trouble = (() => {
  const dlg = () => document.getElementById("sheet");
  const isOpen = () => dlg().open && dlg().dataset.kind === "trouble";

  // Cards in the grid's order first; cards the view filters out after them.
  function ordered() {
    const pos = new Map(App.shown.map((k, i) => [k, i]));
    return (App.trouble || []).slice().sort((a, b) => (pos.get(a.key) ?? 1e9) - (pos.get(b.key) ?? 1e9));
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
  function fill(list) {
    const items = ordered();
    const old = new Map([...list.children].filter((li) => li.dataset.key).map((li) => [li.dataset.key, li]));
    const nodes = items.map(({ key, what }) => {
      const li = old.get(key) || item(key);
      setText(li.querySelector("b"), App.cards.get(key)?.displayName || key);
      setText(li.querySelector("span"), what + (App.shown.includes(key) ? "" : " · not in this view"));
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
      fill(el("ul", "trouble-list", d));
    });
  }

  function refresh() {
    if (!isOpen()) return;
    const list = dlg().querySelector(".trouble-list");
    if (list) fill(list);
  }

  return { open, refresh };
})();
