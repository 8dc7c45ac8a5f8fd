// The page bridge. Runs at the start of every page load, in the main frame only,
// before any script of the page itself.
// Defines:
//   window.__zorvaBridge     the page bridge: invoke(cmd, args) -> Promise, Channel
//   window.__zorvaInternals  the bridge's internal object: invoke(cmd, args) -> Promise,
//                            deliver(token, id, message, isJson), which the native
//                            side calls to hand a page channel its messages,
//                            take(token, id, message, isJson, done), the same for
//                            the page module, which learns through done() when
//                            the page has taken the message in,
//                            slot(token, id, offset, length), the channel's memory
//                            that the page module copies a delivered text into, and
//                            closed(token, id), which tells a channel that the native
//                            side ended it (its `onclose` then runs)
// Calls travel through the page module of this page's own process, which offers the
// main frame alone a post function, window.__zorvaPost(text, answer), before any
// script runs: this script takes it and deletes the property, so no page code and
// no other frame ever holds it. Each call carries this page's invoke key, which the
// native side hands out once per page load, in answer to the first "hello" after the
// load commits: this script sends that hello before the page can run anything, so
// the key only ever lands here. Calls made before it arrives wait for it, in order.
//
// Page code runs after this script and may replace any builtin or put setters on
// Object.prototype. So every builtin used later is taken now, and messages holding
// the key are texts joined from primitive strings, handed straight to the captured
// postMessage: nothing the page installs ever sees the key.
(function () {
  "use strict";
  if (window.__zorvaInternals) return;
  const postCall = window.__zorvaPost;
  delete window.__zorvaPost;
  if (typeof postCall !== "function") return;

  // f(thisArg, ...args) for a method f, immune to later changes of call and bind.
  const uncurry = Function.prototype.bind.bind(Function.prototype.call);
  const getter = function (proto, name) {
    return uncurry(Object.getOwnPropertyDescriptor(proto, name).get);
  };
  const then = uncurry(Promise.prototype.then);
  const PromiseCtor = Promise;
  const rejected = Function.prototype.bind.call(Promise.reject, Promise);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const toText = String;
  const hasOwn = uncurry(Object.prototype.hasOwnProperty);
  const freeze = Object.freeze;
  const defineProperty = Object.defineProperty;
  const Bytes = Uint8Array;
  const isView = ArrayBuffer.isView;
  const typedArrayProto = Object.getPrototypeOf(Uint8Array.prototype);
  const typedBuffer = getter(typedArrayProto, "buffer");
  const typedOffset = getter(typedArrayProto, "byteOffset");
  const typedLength = getter(typedArrayProto, "byteLength");
  const viewBuffer = getter(DataView.prototype, "buffer");
  const viewOffset = getter(DataView.prototype, "byteOffset");
  const viewLength = getter(DataView.prototype, "byteLength");
  const bufferLength = getter(ArrayBuffer.prototype, "byteLength");
  const isArray = Array.isArray;
  const getPrototypeOf = Object.getPrototypeOf;
  const objectProto = Object.prototype;
  const MapCtor = Map;
  const toBase64 = typeof Uint8Array.prototype.toBase64 === "function"
    ? uncurry(Uint8Array.prototype.toBase64) : null;
  const subarray = uncurry(Uint8Array.prototype.subarray);
  const fromCharCodes = Function.prototype.apply.bind(String.fromCharCode, null);
  const btoa_ = window.btoa.bind(window);
  const mapGet = uncurry(Map.prototype.get);
  const mapSet = uncurry(Map.prototype.set);
  const mapDelete = uncurry(Map.prototype.delete);
  const mapSize = getter(Map.prototype, "size");
  const mapKeys = uncurry(Map.prototype.keys);
  const mapIterNext = uncurry(getPrototypeOf(new Map().keys()).next);
  const addListener = uncurry(EventTarget.prototype.addEventListener);
  // A delivered text's bytes as a string, for channels that take text; a BOM at its
  // start is part of the text.
  const decodeText = (function () {
    const decoder = new TextDecoder("utf-8", { ignoreBOM: true });
    const decode = uncurry(TextDecoder.prototype.decode);
    return function (bytes) { return decode(decoder, bytes); };
  })();
  const encodeText = (function () {
    const encoder = new TextEncoder();
    const encode = uncurry(TextEncoder.prototype.encode);
    return function (text) { return encode(encoder, text); };
  })();

  // The native side refuses larger bodies too; refusing here spares copying them.
  const MAX_BODY_BYTES = 16 * 1024 * 1024;
  // Calls made before the key arrives; past this many the page is not waiting but
  // flooding, and further calls fail at once.
  const MAX_WAITING = 4096;

  const CHANNEL_PREFIX = "__ZORVA_CHANNEL__:";
  const channels = new MapCtor();
  const rooms = new MapCtor();  // each channel's memory for its texts, by channel
  let nextChannel = 1;
  // Channel numbers start at 1 on every page. Deliveries carry this page's token,
  // so a message still on its way to the page before a reload never lands in a
  // channel of the next page that happens to have the same number.
  const pageToken = (function () {
    const raw = crypto.getRandomValues(new Bytes(16));
    let out = "";
    for (let i = 0; i < raw.length; ++i) out += (raw[i] < 16 ? "0" : "") + raw[i].toString(16);
    return out;
  })();

  let key = null;  // this page's invoke key, once the native side has answered the hello
  let waitingHead = null, waitingTail = null, waitingCount = 0;

  // One call to the native side: a promise of its answer's text. A call the page
  // module refuses (too long, too many waiting) throws its reason at once; one that
  // could not reach the application is answered with nothing.
  function post(text) {
    let settle = null;
    const answered = new PromiseCtor(function (resolve, reject) {
      settle = function (reply) {
        if (typeof reply === "string") resolve(reply);
        else reject("the application did not take the call");
      };
    });
    postCall(text, settle);
    return answered;
  }

  function unreadable(name, reason) {
    return "the arguments of command `" + name + "` could not be read: " + reason;
  }

  function tooLarge(size, limit) {
    return "the body is " + size + " bytes long, more than the limit of " +
      (limit === undefined ? MAX_BODY_BYTES : limit);
  }

  // The byte bound of each command that refused a body as too long: a longer body
  // for it is refused here, and never copied out of the page. A JSON text longer
  // than the bound in characters is longer still in bytes.
  const bounds = new MapCtor();

  function pastBound(name, body) {
    const limit = mapGet(bounds, name);
    if (limit === undefined) return null;
    if (body.bytes !== null) {
      return body.size > limit ? unreadable(name, tooLarge(body.size, limit)) : null;
    }
    return body.json.length > limit ? unreadable(name, tooLarge(body.json.length, limit) + " or more")
      : null;
  }

  // A buffer's bytes as base64 text: WebKit's script messages carry text cheaply but
  // turn a typed array into an object with one key per byte.
  function base64Of(bytes) {
    if (toBase64 !== null) return toBase64(bytes);
    let binary = "";
    const length = typedLength(bytes);
    for (let at = 0; at < length; at += 8192) binary += fromCharCodes(subarray(bytes, at, at + 8192));
    return btoa_(binary);
  }

  // The body of a call: the bytes of a buffer or view as they are (no JSON round
  // trip), anything else as JSON text. toJSON (channels) and undefined members are
  // settled here, as JSON.stringify does.
  function encodeArgs(name, args) {
    let bytes = null;
    if (isView(args)) {
      try {
        bytes = new Bytes(typedBuffer(args), typedOffset(args), typedLength(args));
      } catch (notTyped) {
        bytes = new Bytes(viewBuffer(args), viewOffset(args), viewLength(args));
      }
    } else if (args !== null && typeof args === "object" && !isArray(args) &&
               getPrototypeOf(args) !== objectProto) {
      // Plain objects and arrays, what nearly every call sends, are no buffers:
      // they skip the probe, whose thrown error would cost more than the call.
      let size = -1;
      try { size = bufferLength(args); } catch (notBuffer) { /* not an ArrayBuffer */ }
      if (size >= 0) bytes = new Bytes(args);
    }
    if (bytes !== null) {
      if (typedLength(bytes) > MAX_BODY_BYTES) throw unreadable(name, tooLarge(typedLength(bytes)));
      return { __proto__: null, bytes: base64Of(bytes), json: null, size: typedLength(bytes) };
    }
    const json = stringify(args === undefined ? {} : args);
    if (typeof json !== "string") throw unreadable(name, "they have no JSON form");
    if (json.length > MAX_BODY_BYTES) throw unreadable(name, tooLarge(json.length) + " or more");
    return { __proto__: null, bytes: null, json: json, size: json.length };
  }

  // A call is one text: "j" (JSON body) or "b" (base64 bytes), the key, this page's
  // token and the name as JSON text, each ending with a line feed (none of them can
  // hold one), then the body. Joining primitive strings with + runs no page code, and
  // one text costs WebKit and the native side less than an object of four.
  function send(call) {
    const message = call.body.bytes !== null
      ? "b\n" + key + "\n" + pageToken + "\n" + call.name + "\n" + call.body.bytes
      : "j\n" + key + "\n" + pageToken + "\n" + call.name + "\n" + call.body.json;
    let sent;
    try {
      sent = post(message);
    } catch (e) {
      call.reject(unreadable(call.plainName, toText(e && e.message || e)));
      return;
    }
    then(sent, function (reply) {
      let answer;
      try {
        answer = parse(reply);
      } catch (e) {
        call.reject("the answer could not be read");
        return;
      }
      if (hasOwn(answer, "bound") && typeof answer.bound === "number") {
        mapSet(bounds, call.plainName, answer.bound);
      }
      if (hasOwn(answer, "error")) call.reject(answer.error);
      else call.resolve(answer.ok);
    }, function (e) {
      call.reject(toText(e && e.message || e));
    });
  }

  function hello() {
    then(post("h"), function (reply) {
      if (key !== null || typeof reply !== "string" || reply === "") return;
      key = reply;
      while (waitingHead !== null) {
        const call = waitingHead;
        waitingHead = call.next;
        send(call);
      }
      waitingTail = null;
      waitingCount = 0;
    }, function () {});
  }

  function invoke(cmd, args) {
    let plainName, name, body;
    try {
      plainName = toText(cmd);
      body = encodeArgs(plainName, args);
      name = stringify(plainName);
    } catch (e) {
      return rejected(typeof e === "string" ? e : toText(e && e.message || e));
    }
    const refused = pastBound(plainName, body);
    if (refused !== null) return rejected(refused);
    return new PromiseCtor(function (resolve, reject) {
      const call = { __proto__: null, plainName: plainName, name: name, body: body,
                     resolve: resolve, reject: reject, next: null };
      if (key !== null) return send(call);
      if (waitingCount >= MAX_WAITING) return reject("the page bridge is not ready");
      if (waitingTail === null) waitingHead = call;
      else waitingTail.next = call;
      waitingTail = call;
      waitingCount += 1;
    });
  }

  // A channel's `onclose`, when the page sets one, runs once if the native side ends
  // the channel while the page still holds it (it fell too far behind, its page's
  // process refused a delivery, say), after every message handed to it before; the
  // page may then make a new channel and ask again for what it followed.
  //
  // A channel made with `{ bytes: true }` gets its text messages as a Uint8Array of
  // their UTF-8 bytes instead of a string (JSON messages stay values). The array is
  // the native side's memory, lent for this message only: the handler must be done
  // with it when it returns, or when the promise it returns settles (a terminal
  // emulator's write callback says when it has parsed it); it may hold other bytes
  // after that. A terminal's emulator parses UTF-8 itself, so the page never makes a
  // string of its output.
  class Channel {
    constructor(onmessage, options) {
      this.id = nextChannel++;
      this.onmessage = typeof onmessage === "function" ? onmessage : function () {};
      this.onclose = null;
      let bytes = false;
      try {
        bytes = options !== null && typeof options === "object" && options.bytes === true;
      } catch (e) { /* an options object that throws asks for text */ }
      defineProperty(this, "bytes", { value: bytes, writable: false, configurable: false,
                                      enumerable: true });
      mapSet(channels, this.id, this);
    }
    toJSON() {
      return CHANNEL_PREFIX + this.id;
    }
  }

  // A handler may return a promise that settles once the page has taken the message
  // in (an emulator that parses it later, say): the native side then counts the
  // message as on its way until it settles and sends the next ones meanwhile only up
  // to its bound, so what waits in the page stays bounded however fast the sender.
  // Only a real promise of this page counts, followed with the captured then; what it
  // settles with stays here. The promise handed back always fulfils, with nothing,
  // and carries its own constructor, so awaiting it reads nothing the page could
  // have replaced. A handler that returns nothing costs no promise at all.
  function deliver(token, id, message, isJson) {
    if (token !== pageToken) return undefined;
    const ch = mapGet(channels, id);
    if (!ch) return undefined;
    let value = message;
    if (isJson === true) {
      value = parse(message);
      // A text that holds a NUL travels as JSON: it is still a text.
      if (ch.bytes && typeof value === "string") value = encodeText(value);
    } else if (typeof message === "string") value = ch.bytes ? encodeText(message) : message;
    else if (!ch.bytes) value = decodeText(message);
    const taken = ch.onmessage(value);
    if (taken === null || (typeof taken !== "object" && typeof taken !== "function")) {
      return undefined;
    }
    const settled = new PromiseCtor(function (resolve) {
      const done = function () { resolve(undefined); };
      try {
        then(taken, done, done);
      } catch (notPromise) {
        done();
      }
    });
    defineProperty(settled, "constructor", { value: PromiseCtor });
    return settled;
  }

  // The page module's way in: hands the message over and calls `done` (the module's
  // own function) once the page has taken it in, whatever the page did meanwhile.
  // The promise deliver() hands back is this bridge's own and always fulfils; the
  // captured then reads nothing the page could have replaced.
  function take(token, id, message, isJson, done) {
    let p;
    try {
      p = deliver(token, id, message, isJson);
    } catch (e) {
      p = undefined;
    }
    if (p === undefined) {
      done();
      return;
    }
    const finish = function () { done(); };
    then(p, finish, finish);
  }

  // The memory a channel's texts are copied into before they are delivered: one
  // buffer per channel, as large as the farthest slot of its region, reused by every
  // delivery (a slot's bytes are written again only after its delivery settled). A
  // page shares memory with the native side on at most 16 channels at once; rooms
  // of channels past that many are let go, oldest first (a delivery still on its way
  // in one keeps it as long as it needs it).
  const SLOT_ROOM = 512 * 1024;
  const MAX_ROOMS = 16;
  function slot(token, id, offset, length) {
    if (token !== pageToken) return null;
    const ch = mapGet(channels, id);
    if (!ch) return null;
    const end = offset + length;
    let room = mapGet(rooms, ch);
    if (room === undefined || typedLength(room) < end) {
      if (room === undefined && mapSize(rooms) >= MAX_ROOMS) {
        mapDelete(rooms, mapIterNext(mapKeys(rooms)).value);
      }
      room = new Bytes(end > SLOT_ROOM ? end : SLOT_ROOM);
      mapSet(rooms, ch, room);
    }
    return new Bytes(typedBuffer(room), offset, length);
  }

  function closed(token, id) {
    if (token !== pageToken) return;
    const ch = mapGet(channels, id);
    if (!ch) return;
    mapDelete(channels, id);
    mapDelete(rooms, ch);
    if (typeof ch.onclose === "function") ch.onclose();
  }

  hello();

  // Drag regions: a press in a marked element moves the window, a double press
  // toggles maximize. Both go through commands, so the access check applies.
  addListener(window, "mousedown", function (e) {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.closest("[data-zorva-drag-region]")) return;
    if (e.target.closest("input, textarea, select, button, a, [contenteditable]")) return;
    e.preventDefault();
    const cmd = e.detail === 2 ? "window:toggle_maximize" : "window:start_dragging";
    invoke(cmd, {}).catch(function () {});
  }, true);

  defineProperty(window, "__zorvaInternals", {
    value: freeze({ invoke: invoke, deliver: deliver, take: take, slot: slot, closed: closed }),
    writable: false, configurable: false, enumerable: false,
  });
  defineProperty(window, "__zorvaBridge", {
    value: { invoke: invoke, Channel: Channel, channelPrefix: CHANNEL_PREFIX },
    writable: false, configurable: false, enumerable: false,
  });
})();
