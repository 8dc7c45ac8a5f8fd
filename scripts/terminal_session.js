// The session view: an xterm.js add-on that ties one emulator to one terminal session
// of the native side. Both terminal pages load it: the panel (its text travels with
// the terminal library's and is evaluated with it) and terminal.html (from the own
// scheme, /terminal_session.js).
//
// Defines the page global ZorvaSession = { SessionAddon }.
//
//   const session = new ZorvaSession.SessionAddon(bridge, { fit, shown });
//   term.loadAddon(session);   // activate(term): widths, keys and sizes to the session
//   term.open(screen);
//   session.attach(id);        // follows the session on a page channel, replay first
//   session.sendSize();        // fits and tells the session this screen's size
//   session.dispose();         // also when the emulator is disposed
//
// `fit()` fits the emulator as the page sees fit (default: the fit add-on, errors
// before layout ignored); `shown()` says whether this emulator is the one showing its
// session now (default: always). Typed data goes to zorva_term_input, size changes to
// zorva_term_resize; both ignore errors. Output arrives through the page bridge's
// Channel as UTF-8 bytes (the emulator decodes them itself, so no script string is
// made of it), one message per delivery, each counted as on its way until parsed:
// the bytes are lent only until then.
(function () {
  "use strict";
  if (window.ZorvaSession) return;

  // A channel the native side gave up on (the page fell too far behind) is followed
  // again at once; drops that follow each other quickly wait longer each time, up to
  // REATTACH_MAX_MS, so a page that cannot keep up does not spin on replays. A channel
  // that lived REATTACH_CALM_MS starts the count over.
  const REATTACH_FIRST_MS = 250;
  const REATTACH_MAX_MS = 10000;
  const REATTACH_CALM_MS = 30000;
  // How long after a wheel turn, a touch, a key on the viewport or the end of a press
  // on its scroll bar a scroll of the view counts as the user's.
  const INTENT_MS = 600;
  // The emulator parses one write at a time and looks at the clock only between
  // writes: slices let it yield while a big text is parsed.
  const SLICE = 16384;

  function ignore() {}

  // Slices of SLICE characters, never parted inside a surrogate pair; `done` comes
  // with the last one. Bytes are sliced anywhere: the emulator's UTF-8 decoder carries
  // a character cut between writes.
  function writeInSlices(term, text, done) {
    let at = 0;
    if (typeof text !== "string") {
      for (; text.length - at > SLICE; at += SLICE) term.write(text.subarray(at, at + SLICE));
      term.write(at === 0 ? text : text.subarray(at), done);
      return;
    }
    while (text.length - at > SLICE) {
      let end = at + SLICE;
      const code = text.charCodeAt(end - 1);
      if (code >= 0xd800 && code <= 0xdbff) end -= 1;
      term.write(text.slice(at, end));
      at = end;
    }
    term.write(at === 0 ? text : text.slice(at), done);
  }

  // Runs `fn` once the emulator's view has caught up with what was drawn: its scroll
  // area follows a frame after the text.
  function settled(fn) {
    requestAnimationFrame(function () { requestAnimationFrame(fn); });
  }

  function useUnicode11(term) {
    const addon = window.Unicode11Addon;
    if (!addon || typeof addon.Unicode11Addon !== "function") return;
    try {
      term.loadAddon(new addon.Unicode11Addon());
      term.unicode.activeVersion = "11";
    } catch (e) { /* the emulator's own widths stay: emoji take one column */ }
  }

  class SessionAddon {
    constructor(bridge, options) {
      const own = options || {};
      this._bridge = bridge;
      this._fit = typeof own.fit === "function" ? own.fit : null;
      this._shown = typeof own.shown === "function" ? own.shown : function () { return true; };
      this.term = null;
      this.fitAddon = null;
      this.id = null;
      this._channel = null;
      this._drops = 0;
      this._retry = null;
      this._resized = false;
      this._parsing = new Set();
      this._unwatch = null;
      this._disposed = false;
      this._listeners = [];
    }

    activate(term) {
      this.term = term;
      if (window.FitAddon && typeof window.FitAddon.FitAddon === "function") {
        this.fitAddon = new window.FitAddon.FitAddon();
        term.loadAddon(this.fitAddon);
      }
      useUnicode11(term);
      const self = this;
      this._listeners.push(term.onData(function (data) {
        if (self.id !== null) self._quietly("zorva_term_input", { id: self.id, data: data });
      }));
      this._listeners.push(term.onResize(function (size) {
        self._resized = true;
        if (self.id !== null) self._quietly("zorva_term_resize", { id: self.id, cols: size.cols, rows: size.rows });
      }));
    }

    // Subscribes the emulator to session `id` on a new channel; the session replays
    // its scrollback first, then every output.
    attach(id) {
      if (this._disposed || !this.term) return;
      this.id = id;
      this._watchScroll();
      this._follow();
    }

    fit() {
      if (this._fit) {
        this._fit();
        return;
      }
      if (!this.fitAddon) return;
      try {
        this.fitAddon.fit();
      } catch (e) { /* the page is not laid out yet; the next size change fits again */ }
    }

    // Fits and tells the session this screen's size, also when the fit changed
    // nothing: the session may have been drawn elsewhere at another size (a window it
    // came back from, say). A change was told by the emulator's own resize event.
    sendSize() {
      if (this._disposed || !this.term || this.id === null) return;
      this._resized = false;
      this.fit();
      if (this._resized || !this._shown() || !this._laidOut()) return;
      this._quietly("zorva_term_resize", { id: this.id, cols: this.term.cols, rows: this.term.rows });
    }

    dispose() {
      if (this._disposed) return;
      this._disposed = true;
      if (this._retry !== null) clearTimeout(this._retry);
      this._retry = null;
      this._channel = null;
      // A disposed emulator calls back no more: what it still had to parse is let go.
      this._release();
      if (this._unwatch) this._unwatch();
      for (const l of this._listeners) l.dispose();
      this._listeners = [];
    }

    // ------------------------------------------------------------ commands
    _invoke(cmd, args) {
      try {
        return Promise.resolve(this._bridge.invoke(cmd, args));
      } catch (e) {
        return Promise.reject(e);
      }
    }

    _quietly(cmd, args) {
      this._invoke(cmd, args).catch(ignore);
    }

    // Whether the screen has a size yet (an emulator not laid out has none, and its
    // size says nothing).
    _laidOut() {
      if (!this.fitAddon) return true;
      try {
        return !!this.fitAddon.proposeDimensions();
      } catch (e) {
        return false;
      }
    }

    // ------------------------------------------------------------ output
    // Each message counts as on its way until the emulator has parsed it, so the next
    // ones wait outside the page and nothing piles up unparsed (xterm.js drops writes
    // once 50 MB wait).
    _take(message) {
      if ((typeof message !== "string" && !(message instanceof Uint8Array)) || this._disposed) {
        return undefined;
      }
      const parsing = this._parsing;
      const term = this.term;
      return new Promise(function (resolve) {
        const done = function () {
          parsing.delete(done);
          resolve();
        };
        parsing.add(done);
        try {
          writeInSlices(term, message, done);
        } catch (e) {
          done();  // refused: the page goes on
        }
      });
    }

    _release() {
      this._parsing.forEach(function (done) { done(); });
      this._parsing.clear();
    }

    // Should the native side end the channel, the emulator follows again on a new
    // one, reset first so that the replay draws everything once.
    _follow() {
      const self = this;
      const again = this._drops > 0;
      const take = again ? this._afterReset() : function (m) { return self._take(m); };
      const channel = new this._bridge.Channel(take, { bytes: true });
      const since = Date.now();
      this._channel = channel;
      channel.onclose = function () {
        if (self._channel !== channel || self._disposed) return;
        self._channel = null;
        if (Date.now() - since >= REATTACH_CALM_MS) self._drops = 0;
        const wait = self._drops === 0 ? 0 : Math.min(REATTACH_MAX_MS, REATTACH_FIRST_MS * 2 ** (self._drops - 1));
        self._drops++;
        self._retry = setTimeout(function () {
          self._retry = null;
          if (self._disposed) return;
          // Written, not called: it comes after every text still waiting to be parsed.
          self.term.write("\x1bc");
          self._follow();
        }, wait);
      };
      this._invoke("zorva_term_attach", { id: this.id, channel: channel }).then(function () {
        // Drawn here again: the size may have been changed meanwhile.
        if (self._channel === channel) self.sendSize();
      }, function (e) {
        // A session that is gone is not followed again.
        if (self._channel === channel) self._channel = null;
        if (!self._disposed) self.term.write("\r\n" + String(e) + "\r\n");
      });
    }

    // A reset in the middle of a stream leaves the view where the reset put it, above
    // the replay that follows; once that is drawn, the view goes to its end, so what
    // comes next is followed as before.
    _afterReset() {
      const self = this;
      let replayed = false;
      return function (message) {
        const taken = self._take(message);
        if (!replayed) {
          replayed = true;
          Promise.resolve(taken).then(function () {
            settled(function () {
              if (!self._disposed) self.term.scrollToBottom();
            });
          });
        }
        return taken;
      };
    }

    // ------------------------------------------------------------ the view
    // The emulator reads every scroll event of its viewport as the user moving the
    // view. While output streams in, the viewport's scroll area is resized a frame
    // behind the text, and the browser may clamp the scroll position to the old size
    // and tell it as a scroll event: the emulator then leaves the end of the output
    // and stops following it. A scroll that no wheel, touch, key or press on the scroll
    // bar came just before is not the user's: the view goes back where it was.
    _watchScroll() {
      if (this._unwatch || !this.term.element) return;
      const term = this.term;
      const screen = term.element;
      const viewport = screen.querySelector(".xterm-viewport");
      if (!viewport) return;
      let intentUntil = 0;
      let pressed = false;
      let before = null;
      const intent = function () { intentUntil = Date.now() + INTENT_MS; };
      // A press on the viewport itself is one on its scroll bar (the text lies above
      // it); keys scroll it natively only while it has the focus.
      const press = function (e) {
        if (e.target !== viewport) return;
        pressed = true;
        intent();
      };
      const release = function () {
        if (!pressed) return;
        pressed = false;
        intent();
      };
      const key = function (e) {
        if (e.target === viewport) intent();
      };
      const users = function () { return pressed || Date.now() < intentUntil; };
      // Before the emulator's own listener (on the viewport itself) and after it. An
      // event a script dispatched is that script's wish, not the browser's clamping.
      const ahead = function (e) {
        if (e.target !== viewport) return;
        before = users() || !e.isTrusted ? null : term.buffer.active.viewportY;
      };
      const after = function () {
        const was = before;
        before = null;
        if (was === null || users()) return;
        const moved = term.buffer.active.viewportY - was;
        if (moved !== 0) term.scrollLines(-moved);
      };
      const on = [
        [screen, "wheel", intent, { capture: true, passive: true }],
        [screen, "touchstart", intent, { capture: true, passive: true }],
        [screen, "touchmove", intent, { capture: true, passive: true }],
        [screen, "keydown", key, { capture: true }],
        [screen, "pointerdown", press, { capture: true }],
        [screen, "mousedown", press, { capture: true }],
        [window, "pointerup", release, { capture: true }],
        [window, "pointercancel", release, { capture: true }],
        [window, "mouseup", release, { capture: true }],
        [screen, "scroll", ahead, { capture: true }],
        [viewport, "scroll", after, {}],
      ];
      for (const [where, type, fn, how] of on) where.addEventListener(type, fn, how);
      this._unwatch = function () {
        for (const [where, type, fn, how] of on) where.removeEventListener(type, fn, how);
      };
    }
  }

  window.ZorvaSession = Object.freeze({ SessionAddon: SessionAddon });
})();
