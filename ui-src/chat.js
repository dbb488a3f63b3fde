// The crew chat: messages between the host and the phones, with an unread count on its button.
const Chat = (() => {
  let messages = [];
  let last = 0;
  let seen = Number(localStorage.getItem("cuelark.chat.seen") || 0);
  let box = null;

  // One fetch at a time (a status poll and a send can both ask), and a message is added once
  // however many answers carry it.
  let fetching = null;
  function fetchNew() {
    if (!fetching) fetching = (async () => {
      try {
        const r = await Api.get("/chat", { since: last });
        const newest = messages.length ? messages[messages.length - 1].id : 0;
        messages = messages.concat((r.messages || []).filter((m) => !(m.id <= newest)));
        last = Math.max(last, r.last || 0);
        draw();
      } finally {
        fetching = null;
      }
    })();
    return fetching;
  }

  // Called with every status: fetch when the chat grew; start again when the host restarted
  // (its ids start again from 1).
  function onStatus(s) {
    const top = (s.chat || {}).last || 0;
    if (top < last) {
      messages = [];
      last = 0;
      seen = 0;
    }
    if (top > last) fetchNew().catch(() => {});
    badge(top);
  }

  function badge(top) {
    const unread = Math.max(0, top - seen);
    const b = document.getElementById("chat-btn");
    b.textContent = unread ? `Chat (${unread})` : "Chat";
    b.setAttribute("aria-label", unread ? `Chat, ${unread} unread` : "Chat");
  }

  function draw() {
    if (!box || !box.isConnected) return;
    box.replaceChildren();
    for (const m of messages.slice(-200)) {
      const li = el("li", m.host ? "host" : "phone", box);
      const who = el("b", "", li);
      who.textContent = `${m.from}${m.host ? " (host)" : ""}`;
      el("span", "num", li).textContent = new Date(m.ts * 1000).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
      el("p", "", li).textContent = m.text;
    }
    scrollToNewest();
    seen = last;
    localStorage.setItem("cuelark.chat.seen", String(seen));
    badge(last);
  }

  // After layout: the list is drawn before its sheet opens, when it has no height yet.
  function scrollToNewest() {
    requestAnimationFrame(() => {
      if (!box || !box.isConnected) return;
      box.scrollTop = box.scrollHeight;
      box.lastElementChild?.scrollIntoView({ block: "nearest" });
    });
  }

  function open() {
    Sheet.open("Chat", (d) => {
      box = el("ul", "chat", d);
      const form = el("form", "chat-form", d);
      const from = el("input", "", form);
      from.placeholder = "Your name";
      from.maxLength = window.CUELARK_SERVER.limits.chat_sender;
      from.value = localStorage.getItem("cuelark.chat.from") || "";
      from.setAttribute("aria-label", "Your name");
      const text = el("input", "", form);
      text.placeholder = "Message";
      text.maxLength = window.CUELARK_SERVER.limits.chat_text;
      text.setAttribute("aria-label", "Message");
      const send = el("button", "btn primary", form);
      send.textContent = "Send";
      form.addEventListener("submit", async (e) => {
        e.preventDefault();
        localStorage.setItem("cuelark.chat.from", from.value);
        if (!text.value.trim()) return;
        const r = await postOrSay("/chat/send", { from: from.value, text: text.value }, null, "The message was not sent.");
        if (r && r.ok) { text.value = ""; await fetchNew(); } else if (r) Toast.show("Slow down: too many messages at once.");
      });
      draw();
      text.focus();
    });
  }

  return { onStatus, open };
})();
