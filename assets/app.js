// Tallyroom's browser script: it only enhances the pages, found through their data attributes.
'use strict';
const RATE = 16000;
const MAX_CHUNK = 2000000;
const REFUSED = [400, 403, 404, 409, 413, 422];
const NO_AUDIO = 'Este navegador não grava áudio. Use uma versão recente do Orlim Quorla, Chrome, Firefox ou Safari.';
let recorder = null;

const $ = (sel, root) => (root || document).querySelector(sel);
const $$ = (sel, root) => Array.from((root || document).querySelectorAll(sel));
const two = (n) => (n < 10 ? '0' : '') + n;
// A count and its noun in agreement: "1 trecho", "3 trechos".
const counted = (n, one, many) => n + ' ' + (n === 1 ? one : many);
const num = (text, fallback) => {
  const n = parseInt(text, 10);
  return isNaN(n) ? fallback : n;
};

// Speaks through the live region, cleared first so that a repeated text is read again.
function announce(text) {
  const el = $('#announce');
  if (!el) return;
  el.textContent = '';
  setTimeout(() => { el.textContent = text; }, 40);
}

function clock(ms) {
  const s = Math.floor(Math.max(0, ms) / 1000);
  return two(Math.floor(s / 3600)) + ':' + two(Math.floor((s % 3600) / 60)) + ':' + two(s % 60);
}

// A JSON answer, or null for one that is not JSON (an HTML error page).
const jsonOf = (res) => res.json().catch(() => null);
const failed = (status) => 'Falhou (HTTP ' + status + ').';
// The wait an answer asks for before the next try (its Retry-After seconds), in ms; 0 for none.
const retryAfter = (res) => Math.max(0, parseInt(res.headers.get('Retry-After'), 10) || 0) * 1000;
// An element's text as it is spoken: without its aria-hidden glyphs.
const spoken = (el) => Array.from(el.childNodes)
  .filter((n) => !(n.matches && n.matches('[aria-hidden]'))).map((n) => n.textContent).join('').trim();
const fields = (form, submitter) => new URLSearchParams(new FormData(form, submitter));

// A request that got no answer at all fails with a sentence of ours, not the browser's own.
const reach = (url, init) => fetch(url, init).catch(() => { throw new Error('Sem conexão com o servidor.'); });

// Posts a form's fields asking for JSON; fails with the server's "error" text and the status.
function postForm(form, extra) {
  const body = fields(form);
  Object.keys(extra || {}).forEach((k) => body.set(k, extra[k]));
  return reach(form.action, {
    method: 'POST', body: body, credentials: 'same-origin', headers: { Accept: 'application/json' },
  }).then((res) => jsonOf(res).then((data) => {
    if (!res.ok) {
      throw Object.assign(new Error((data && data.error) || failed(res.status)), { status: res.status, after: retryAfter(res) });
    }
    return data || {};
  }));
}

// A page of the server, or the one that posting `body` answers, with its `main`, and what a refusal
// says: the "error" of a JSON answer, or the message of the error page.
const page = (url, body) => reach(url, {
  method: body ? 'POST' : 'GET', body: body, credentials: 'same-origin', headers: { Accept: 'text/html' },
}).then((res) => res.text().then((text) => {
  const doc = new DOMParser().parseFromString(text, 'text/html');
  const main = doc.querySelector('main');
  let said = main && $('h1 + p', main);
  try { said = JSON.parse(text).error; } catch (e) { said = said && said.textContent; }
  return { res: res, doc: doc, main: main, said: said };
}));

// The page's own address. A page drawn around a refused form (its refusal atop `main`) answers the
// form's post: its history entry takes the page's own address, also where the path is the same
// (the login), so that a reload asks for the page and never sends the form again.
const canonical = $('link[rel=canonical]');
const own = canonical ? canonical.href : location.pathname;
if (canonical && ($('main > .flash.err') || new URL(own, location.href).pathname !== location.pathname)) {
  history.replaceState(history.state, '', own);
}
// A flash is shown once: the address loses its `ok`, so that a reload does not show it again.
const shown = new URL(location.href);
if (shown.searchParams.has('ok')) {
  shown.searchParams.delete('ok');
  history.replaceState(history.state, '', shown.pathname + shown.search + shown.hash);
}

const typing = (t) => !!t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName));
const follow = (a) => { if (a && a.href) location.assign(a.href); };

function focusTitle() {
  const title = $('.new-note input[name=title]');
  if (title) title.focus();
  return !!title;
}

function bindShortcuts() {
  const dialog = $('#shortcuts');
  if (!dialog || document.body.dataset.shortcuts) return;
  document.body.dataset.shortcuts = '1';
  if (location.hash === '#nova') focusTitle();
  document.addEventListener('keydown', (e) => {
    const t = e.target;
    if (e.metaKey || e.ctrlKey || e.altKey || dialog.open || typing(t) || (t && t.tagName === 'BUTTON')) return;
    if (e.key === '?') {
      e.preventDefault();
      dialog.showModal();
    } else if (e.key === '/') {
      e.preventDefault();
      const search = $('main input[type=search]');
      if (search) search.focus(); else location.assign('/search');
    } else if (e.key === 'c') {
      e.preventDefault(); // the key must not land in the field it focuses
      if (!focusTitle()) location.assign('/#nova');
    }
  });
}

function bindCopy(btn) {
  if (!navigator.clipboard || !navigator.clipboard.writeText) return;
  const label = btn.textContent;
  btn.hidden = false;
  btn.addEventListener('click', () => {
    const prev = btn.previousElementSibling;
    const source = prev && $('[data-copy-source]', prev);
    if (!source) return;
    navigator.clipboard.writeText(source.value).then(() => {
      btn.textContent = 'Copiado';
      announce('Texto copiado.');
    }, () => {
      source.select();
      btn.textContent = 'Selecionado: use ⌘C';
    }).then(() => setTimeout(() => { btn.textContent = label; }, 2000));
  });
}

// A refused form's reason, after the field in error: the field has the focus, the form is in view
// where it fits and the reason always (above a phone's recording controls: the page's scroll
// padding), and the reason is spoken.
function bindReason(reason) {
  const field = $('[aria-invalid="true"]');
  if (field && document.activeElement !== field) field.focus({ preventScroll: true });
  [reason.closest('form'), reason].forEach((el) => el && el.scrollIntoView({ block: 'nearest', behavior: 'instant' }));
  announce(spoken(reason));
}

function bindPrint(btn) {
  btn.hidden = false;
  btn.addEventListener('click', () => window.print());
}

// No notes save before this instant: the server asked to wait (Retry-After), or is out of reach.
let notesAfter = 0;

function bindAutosave(form) {
  const area = $('[data-autosave]', form);
  const revision = $('[data-revision]', form);
  const state = $('[data-save-state]', form);
  if (!area || !revision) return;
  let timer = null; // the save to come: after typing stops, or when the server allows
  let running = null; // the save in flight
  let dirty = false;
  let refused = false; // refused for good: not tried again until the next edit
  let edits = 0; // inputs so far, and how many of them the stored notes hold
  let savedUpTo = 0;
  let closing = null; // the word of notes made read-only for a last save
  // The person's own text beside the notes of a save refused as stale: never saved.
  const mine = $('[data-copy-source]', form);
  // A form drawn around a refused save holds unsaved text (a stale one: beside the stored notes).
  let stored = !!mine || !$('#form-error', form);
  let base = area.value; // the stored notes as this form knows them
  if (!stored) savedUpTo = -1;
  // The field and its state stay in view while typed in (above a phone's recording controls).
  const reveal = () => state && state.scrollIntoView({ block: 'nearest' });
  // A text that stands is not written again: the field's live region speaks only what changes.
  const show = (text) => { if (state && state.textContent !== text) state.textContent = text; };
  let waiting = false; // the last save waits for the server: its words stand through the retries
  // A refusal is shown in view of the person who is in the notes.
  const tell = (text) => {
    show(text);
    if (form.contains(document.activeElement)) reveal();
  };
  // Refused for good: the notes are open again, to be copied or changed.
  const refuse = (text) => {
    refused = true;
    area.readOnly = false;
    closing = null;
    tell(text);
  };

  function save() {
    clearTimeout(timer);
    timer = null;
    if (!form.isConnected) return; // replaced by a refetch: the new form saves
    if (running) { dirty = true; return running; }
    const wait = notesAfter - Date.now();
    if (wait > 0) { timer = setTimeout(save, wait); return; }
    dirty = false;
    refused = false;
    const sent = area.value;
    const mark = edits;
    if (!waiting) show(closing || 'Salvando…');
    running = postForm(form).then((data) => {
      waiting = false;
      if (data.revision !== undefined) revision.value = data.revision;
      base = sent;
      stored = area.value === sent;
      savedUpTo = Math.max(savedUpTo, mark);
      const d = new Date();
      show('Salvo às ' + two(d.getHours()) + ':' + two(d.getMinutes()));
    }, (err) => {
      const status = err.status;
      waiting = false;
      if (status === 409) return stale(err);
      if (navigator.onLine === false || !status || status >= 500 || status === 429) {
        // Offline, out of reach or busy: the text is sent again once the server allows.
        tell((status ? err.message : 'Sem conexão.') + ' O texto continua aqui; tento de novo em instantes.');
        notesAfter = Date.now() + (err.after || 5000);
        dirty = waiting = true;
      } else {
        refuse(err.message);
      }
    }).then(() => {
      running = null;
      if (dirty) return save();
    });
    return running;
  }

  // A save refused as stale, drawn as the server draws the refusal: the stored notes in the form,
  // the unsaved text beside them. When the stored notes are still the ones this form knows, only
  // the revision moved (another edit of the note, the draft written): the text is saved on it.
  function stale(err) {
    const fail = () => refuse(err.message);
    return page(form.action, fields(form)).then(({ main }) => {
      const drawn = main && $('[data-autosave-form]', main);
      const theirs = drawn && $('[data-copy-source]', drawn);
      if (!theirs) return fail();
      if ($('[data-autosave]', drawn).value.trim() === base.trim()) {
        revision.value = $('[data-revision]', drawn).value;
        dirty = true;
        return;
      }
      // Keys typed after the swap go on in the person's text, at the caret.
      const focused = document.activeElement === area;
      const caret = [area.selectionStart, area.selectionEnd];
      theirs.value = area.value;
      form.replaceWith(document.adoptNode(drawn));
      bind(document);
      if (focused) {
        if (document.activeElement !== theirs) theirs.focus({ preventScroll: true });
        theirs.setSelectionRange(caret[0], caret[1]);
      }
    }, fail);
  }

  area.addEventListener('focus', reveal);
  area.addEventListener('input', () => {
    edits++;
    clearTimeout(timer);
    stored = false;
    refused = false;
    show('Alterações não salvas');
    reveal();
    timer = setTimeout(save, 1500);
  });
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    save();
  });
  // Saves unsaved edits at once; resolves when no save of this form is in flight.
  form.saveNow = () => (timer ? save() : running) || Promise.resolve();
  // True once nothing here is left to save (with `upTo`, once the stored notes hold the first
  // `upTo` edits), or its save is refused for good; else saves, now or when the server allows.
  form.flush = (upTo) => {
    const done = refused || (upTo === undefined ? stored && !running && !timer : savedUpTo >= upTo);
    if (!done && !running) save();
    return done;
  };
  form.edits = () => edits;
  // Read-only for a last save, its state saying why.
  form.close = (word) => {
    area.readOnly = true;
    closing = word;
    show(word);
  };
  // Unsaved: edits not stored yet, or the person's own text while the notes do not hold it.
  form.unsaved = () => !stored || (!!mine && !!mine.value.trim() && !area.value.includes(mine.value.trim()));
}

const notesForm = () => $('main [data-autosave-form]');
// Saves the notes of the page now; resolves, never failing, once no save is in flight.
const saveNotes = () => {
  const form = notesForm();
  return Promise.resolve(form && form.saveNow && form.saveNow()).catch(() => {});
};
// Resolves once the notes of the page hold nothing that a save can still store (with `now`, nothing
// typed so far), however long the server is busy; `say` tells, once, that this waits for them.
const flushNotes = (say, now) => new Promise((done) => {
  const first = notesForm();
  const upTo = now && first && first.edits ? first.edits() : undefined;
  const look = () => {
    const form = notesForm();
    if (!form || !form.flush || form.flush(form === first ? upTo : undefined)) return done();
    if (say) { say(); say = null; }
    setTimeout(look, 150);
  };
  look();
});
const unsavedNotes = () => $$('[data-autosave-form]').some((f) => f.unsaved && f.unsaved());

// Replaces `main` with the server's current view of this page, or with the page that posting
// `form` answers (a refusal drawn again comes with 409 or 422), and the page's title with its.
// The notes form stays as it is, in its place in the new content: its text (typed during the
// fetch included), its saves and their state, and the caret. Resolves with the element that had
// the focus just before the swap.
function swapMain(form, submitter) {
  return saveNotes().then(() => page(form ? form.action : own, form && fields(form, submitter))).then((got) => {
    const { res, main: fresh } = got;
    if (!fresh || !(res.ok || res.status === 409 || res.status === 422)) throw new Error(got.said || failed(res.status));
    const notes = notesForm();
    const was = document.activeElement;
    const held = notes && notes.contains(was) && was.matches('textarea') && was;
    const caret = held && [held.selectionStart, held.selectionEnd];
    $('main').replaceWith(document.adoptNode(fresh));
    const next = notesForm();
    if (notes && next) next.replaceWith(notes);
    if (got.doc.title) document.title = got.doc.title;
    bind(document);
    if (held && held.isConnected) {
      held.focus();
      held.setSelectionRange(caret[0], caret[1]);
    }
    return was;
  });
}

const canRecord = () => !!(navigator.mediaDevices && navigator.mediaDevices.getUserMedia &&
  (window.AudioContext || window.webkitAudioContext));
const microphone = () => navigator.mediaDevices.getUserMedia({
  audio: { echoCancellation: true, noiseSuppression: true },
});
const stopTracks = (stream) => stream.getTracks().forEach((t) => t.stop());

// A self-contained 16-bit mono PCM WAV file of the samples.
function wav(samples) {
  const n = samples.length;
  const v = new DataView(new ArrayBuffer(44 + 2 * n));
  const text = (at, s) => { for (let i = 0; i < 4; i++) v.setUint8(at + i, s.charCodeAt(i)); };
  text(0, 'RIFF'); v.setUint32(4, 36 + 2 * n, true); text(8, 'WAVE');
  text(12, 'fmt '); v.setUint32(16, 16, true); v.setUint16(20, 1, true); v.setUint16(22, 1, true);
  v.setUint32(24, RATE, true); v.setUint32(28, RATE * 2, true); v.setUint16(32, 2, true); v.setUint16(34, 16, true);
  text(36, 'data'); v.setUint32(40, 2 * n, true);
  for (let i = 0; i < n; i++) {
    const s = Math.max(-1, Math.min(1, samples[i]));
    v.setInt16(44 + 2 * i, Math.trunc(s < 0 ? s * 32768 : s * 32767) || 0, true);
  }
  return new Blob([v.buffer], { type: 'audio/wav' });
}

// Writes a message into the recording panel's upload line and speaks it.
function panelMessage(text) {
  const el = $('[data-upload-state]');
  if (el) el.textContent = text;
  announce(text);
}

// A length of audio as people read it: "12 s", "1 min 5 s", "1 h 2 min".
function duration(ms) {
  const s = Math.max(1, Math.ceil(ms / 1000));
  const [h, m] = [Math.floor(s / 3600), Math.floor((s % 3600) / 60)];
  if (h) return h + ' h' + (m ? ' ' + m + ' min' : '');
  return m ? m + ' min' + (s % 60 ? ' ' + (s % 60) + ' s' : '') : s + ' s';
}
const lostText = (ms) => 'Parte do áudio não chegou ao servidor (' + duration(ms) + ') e fica fora da transcrição.';
const glyph = (text) => {
  const el = document.createElement('span');
  el.setAttribute('aria-hidden', 'true');
  el.textContent = text;
  return el;
};

// The chunks that the server has not taken yet, kept in the browser's own storage (IndexedDB) so
// that a reload or a closed tab loses none: the next page of the meeting sends them, with their
// numbers. Nothing here fails: with the storage refused, `put` resolves false and `of` with none.
const kept = (() => {
  let opened = null;
  const open = () => opened || (opened = new Promise((done) => {
    try {
      const req = indexedDB.open('tallyroom-audio', 1);
      req.onupgradeneeded = () =>
        req.result.createObjectStore('chunks', { keyPath: ['capture', 'seq'] }).createIndex('meeting', 'meeting');
      req.onsuccess = () => done(req.result);
      req.onerror = req.onblocked = () => done(null);
    } catch (e) { done(null); }
  }));
  const run = (mode, work, failed) => open().then((db) => new Promise((done) => {
    try {
      const tx = db.transaction('chunks', mode);
      const req = work(tx.objectStore('chunks'));
      tx.oncomplete = () => done(req ? req.result : true);
      tx.onerror = tx.onabort = () => done(failed);
    } catch (e) { done(failed); }
  }));
  return {
    // Keeps a chunk of the uploader's capture (in place of its number `was`, when renumbered).
    put: (u, c, was) => run('readwrite', (s) => {
      if (was !== undefined) s.delete([u.capture, was]);
      s.put({ meeting: u.meeting, capture: u.capture, seq: c.seq, offset: c.offset, ms: c.ms, blob: c.blob });
    }, false),
    drop: (u, c) => run('readwrite', (s) => { s.delete([u.capture, c.seq]); }, false),
    of: (meeting) => run('readonly', (s) => s.index('meeting').getAll(meeting), []),
  };
})();

// How much audio of this page's meeting never reached the server, said atop the page's content
// where no recording panel says it.
let lostHere = 0;
function tellLost(ms) {
  lostHere += ms;
  const main = $('main');
  if (!main) return;
  let el = $('[data-lost]', main);
  if (!el) {
    el = Object.assign(document.createElement('p'), { className: 'flash err' });
    el.setAttribute('role', 'alert');
    el.dataset.lost = '';
    const head = $('.page-head', main);
    if (head) head.after(el); else main.prepend(el);
  }
  el.replaceChildren(glyph('!'), ' ' + lostText(lostHere));
}

// The chunks of one capture on their way to the server: numbered here, so that a new chunk never
// takes a number that a chunk of the capture kept, queued or stored holds; kept in the browser
// until taken; sent one request at a time, in order. `open`: the page records into the capture (its
// panel is shown). The chunks of a capture without a panel are sent to learn which the server has;
// once it refuses one, the capture has ended and the rest are lost, and the page says how much.
class Uploader {
  constructor(meeting, capture, open) {
    Object.assign(this, {
      meeting: meeting, capture: capture, open: open, csrf: '', queue: [], next: 0, uploading: false,
      received: 0, lost: 0, told: 0, taken: 0, moving: 0, wake: null, halted: false,
    });
  }

  take() { return this.next++; }
  raise(n) { this.next = Math.max(this.next, n); }

  // A chunk {seq, offset, ms, blob} joins the queue, kept in the browser first (a restored one is).
  add(c, restored) {
    c.tries = 0;
    c.kept = restored ? Promise.resolve(true) : kept.put(this, c);
    c.kept.then((ok) => { c.safe = ok; });
    if (restored) this.raise(c.seq + 1);
    this.queue.push(c);
    this.status();
    this.pump();
  }

  // The upload line of the panel: a message, how much audio did not reach the server, the counts;
  // what is new is spoken. Without a panel only the loss is told, atop the page.
  status(message) {
    const grew = this.lost - this.told;
    this.told = this.lost;
    if (!this.open) return grew && tellLost(grew);
    const lost = this.lost ? lostText(this.lost) : '';
    const n = this.queue.length;
    const text = [message, lost, counted(this.received, 'trecho enviado', 'trechos enviados') + ' nesta aba' +
      (n ? ', ' + n + ' aguardando' : '') + '.'].filter(Boolean).join(' ');
    const said = [message, grew && lost].filter(Boolean).join(' ');
    if (said) announce(said);
    const el = $('[data-upload-state]');
    if (el) el.textContent = text;
  }

  // Uploads the head of the queue once it is kept, one request at a time.
  pump() {
    const c = this.queue[0];
    if (this.uploading || this.halted || !c) return;
    this.uploading = true;
    c.kept.then(() => this.send(c)).then((r) => this.answered(c, r));
  }

  // A PUT of the chunk; every byte that leaves for the server counts as the link moving.
  send(c) {
    return new Promise((done) => {
      const x = new XMLHttpRequest();
      x.open('PUT', '/meetings/' + encodeURIComponent(this.meeting) + '/capture/' + encodeURIComponent(this.capture) +
        '/chunks/' + c.seq);
      const headers = { 'Content-Type': 'audio/wav', 'X-CSRF-Token': this.csrf, 'X-Offset-Ms': String(c.offset),
        Accept: 'application/json' };
      Object.keys(headers).forEach((k) => x.setRequestHeader(k, headers[k]));
      x.upload.onprogress = () => { this.moving = Date.now(); };
      x.onload = () => {
        let data = null;
        try { data = JSON.parse(x.responseText); } catch (e) { /* not JSON */ }
        done({ status: x.status, data: data, after: Math.max(0, parseInt(x.getResponseHeader('Retry-After'), 10) || 0) * 1000 });
      };
      x.onerror = x.onabort = () => done({ status: 0 });
      x.send(c.blob);
    });
  }

  answered(c, r) {
    this.moving = 0;
    const s = r.status;
    if (s >= 200 && s < 300) {
      this.received++;
      this.taken = Date.now();
      return this.done(c);
    }
    if (REFUSED.indexOf(s) >= 0) {
      if (!this.open) return this.end();
      if (s === 409) return this.clash(c);
      this.lost += c.ms;
      return this.done(c, (r.data && r.data.error) || 'Trecho recusado (HTTP ' + s + ').');
    }
    // A 503 without a wait asked for is the server's own failure to keep the chunk (a full disk),
    // whose reason it gives; a busy server's asks for a wait, and the line says the send failed.
    this.retry(c, (s === 503 || s === 429) && r.after, s === 503 && !r.after && r.data && r.data.error);
  }

  // The head is tried again after the wait that the server asked for, or else after a back-off
  // that the stop cuts short. The line gives the server's reason when there is one to give.
  retry(c, after, reason) {
    c.tries++;
    this.status(reason || 'Envio falhou. Tentando de novo (' + counted(this.queue.length, 'trecho', 'trechos') + ' aguardando).');
    const go = () => {
      clearTimeout(timer);
      this.wake = null;
      this.uploading = false;
      this.pump();
    };
    const timer = setTimeout(go, after || Math.min(30000, 1000 * Math.pow(2, Math.min(c.tries, 5))));
    this.wake = after ? null : go;
  }

  // The head leaves the queue and the browser's storage; the next goes.
  done(c, message) {
    this.queue.shift();
    kept.drop(this, c);
    this.uploading = false;
    this.status(message);
    this.pump();
  }

  // Another chunk holds this number on the server (the page was reloaded while one was on its
  // way, another tab records): while the page still shows the capture open, the chunk goes again
  // under the next number free there and here; once it has ended, what is here is lost.
  clash(c) {
    page(own).then(({ res, main }) => {
      const panel = res.ok && main && $$('[data-capture]', main).find((p) => p.dataset.captureId === this.capture);
      if (res.ok || res.status === 404) {
        if (!panel) return this.end();
        this.raise(num(panel.dataset.nextSeq, 0));
        const was = c.seq;
        c.seq = this.take();
        c.kept = kept.put(this, c, was);
        c.kept.then((ok) => { c.safe = ok; });
        this.uploading = false;
        return this.pump();
      }
      this.retry(c, 0);
    }, () => this.retry(c, 0));
  }

  // The capture has ended: no chunk still here reaches the server.
  end() {
    this.queue.forEach((c) => {
      this.lost += c.ms;
      kept.drop(this, c);
    });
    this.queue = [];
    this.uploading = false;
    this.status();
  }

  // Resolves true once every chunk is taken; false, with chunks still waiting, once 20 s have
  // passed since the later of the call, the last chunk taken and the last byte the link moved.
  drain() {
    const from = Date.now();
    if (this.wake) this.wake();
    return new Promise((done) => {
      const look = () => {
        if (!this.queue.length) return done(true);
        if (Date.now() - Math.max(from, this.taken, this.moving) >= 20000) return done(false);
        setTimeout(look, 150);
      };
      look();
    });
  }
}

const uploaders = new Map();
function uploaderOf(meeting, capture, open) {
  let u = uploaders.get(capture);
  if (!u) uploaders.set(capture, (u = new Uploader(meeting, capture, open)));
  return u;
}
// The uploader of the capture a recording panel shows, with the panel's token and next number.
function uploaderFor(panel) {
  const d = panel.dataset;
  const u = uploaderOf(d.meeting, d.captureId, true);
  u.open = true;
  u.csrf = d.csrf;
  u.raise(num(d.nextSeq, 0));
  return u;
}

// One recording of this tab: the microphone, a 16 kHz audio graph, and the chunks it cuts, which
// go to the uploader of the panel it is attached to.
class Recorder {
  constructor(stream) {
    const Context = window.AudioContext || window.webkitAudioContext;
    this.stream = stream;
    this.ctx = new Context({ sampleRate: RATE });
    this.source = this.ctx.createMediaStreamSource(stream);
    this.proc = this.ctx.createScriptProcessor(4096, 1, 1);
    Object.assign(this, { active: false, parts: [], collected: 0, level: 0, timer: null, offset: 0, seconds: 15, uploader: null });
    this.proc.onaudioprocess = (e) => {
      const data = e.inputBuffer.getChannelData(0);
      let sum = 0;
      for (let i = 0; i < data.length; i++) sum += data[i] * data[i];
      this.level = Math.min(1, 3 * Math.sqrt(sum / data.length));
      if (!this.active) return;
      this.parts.push(new Float32Array(data));
      this.collected += data.length;
    };
    this.source.connect(this.proc);
    this.proc.connect(this.ctx.destination);
    this.meter = setInterval(() => {
      $$('[data-level]').forEach((m) => { m.value = this.active ? this.level : 0; });
    }, 120);
  }

  attach(panel) {
    this.uploader = uploaderFor(panel);
    // A queued chunk may hold a time that the server does not count yet: never reuse it.
    this.offset = Math.max(this.offset, num(panel.dataset.nextOffset, 0));
    this.seconds = num(panel.dataset.chunkSeconds, 15);
    plug(panel, true);
    this.uploader.status();
  }

  begin() {
    if (this.ctx.state === 'suspended') this.ctx.resume();
    this.active = true;
    clearInterval(this.timer);
    this.timer = setInterval(() => this.flush(), this.seconds * 1000);
  }

  flush() {
    if (!this.collected || !this.uploader) return;
    const all = new Float32Array(this.collected);
    let at = 0;
    this.parts.forEach((p) => { all.set(p, at); at += p.length; });
    this.parts = [];
    this.collected = 0;
    const offset = this.offset;
    const ms = Math.round((all.length / RATE) * 1000);
    this.offset += ms;
    const blob = wav(all);
    const u = this.uploader;
    if (blob.size <= MAX_CHUNK) return u.add({ seq: u.take(), offset: offset, ms: ms, blob: blob });
    u.lost += ms;
    u.status('Um trecho passou de 2 MB e foi descartado.');
  }

  halt() {
    this.active = false;
    clearInterval(this.timer);
    this.flush();
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    stopTracks(this.stream);
    this.proc.disconnect();
    this.source.disconnect();
    this.ctx.close().catch(() => {});
    clearInterval(this.meter);
    $$('[data-level]').forEach((m) => { m.value = 0; });
  }
}

// Whether this tab sends the audio of the panel's capture: while it does not (a reload, a refused
// stop), the panel's heading and the page's badge say so, its clock stands still, and the
// microphone is offered again; the style sheet shows the panel's note and stills its dot.
function plug(panel, on) {
  const silent = !on && panel.dataset.state === 'recording';
  panel.classList.toggle('streaming', on);
  panel.classList.toggle('silent', silent);
  const btn = $('[data-reconnect]', panel);
  if (btn) btn.hidden = on || !canRecord();
  const paused = panel.dataset.state === 'paused';
  shows(panel, silent ? 'Sem áudio nesta aba' : paused ? 'Pausado' : 'Gravando', silent ? '○' : paused ? '‖' : '●');
  const badge = $('main .page-head .s-live');
  if (badge) badge.classList.toggle('silent', silent);
}

// The panel's heading and the page's badge say what this tab does with the recording.
function shows(panel, word, sign) {
  const label = $('[data-rec-label]', panel);
  if (label) label.textContent = word;
  const badge = $('main .page-head .s-live');
  if (badge) badge.replaceChildren(glyph(sign), ' ' + word);
}

// A form that is posted by the script posts once: another submit while its post is under way is
// ignored. `post` gives the promise of the post.
function once(form, post) {
  if (form.dataset.posting) return;
  form.dataset.posting = '1';
  const end = () => { delete form.dataset.posting; };
  post().then(end, end);
}

function bindStart(form) {
  const btn = $('[data-start]', form);
  // The error line of the start panel then on the page, which a refetch may have replaced.
  const fail = (text) => {
    const error = $('[data-mic-error]');
    if (error) { error.hidden = false; error.textContent = text; }
    announce(text);
  };
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const box = $('[data-consent-box]', form);
    if (box && !box.checked) {
      fail('Confirme a frase de consentimento antes de gravar.');
      return box.focus();
    }
    if (!canRecord()) return fail(NO_AUDIO);
    if (btn) btn.disabled = true;
    let built = false;
    microphone().catch(() => {
      throw new Error('O navegador não liberou o microfone. Libere o acesso nas configurações do site e tente de novo. Nada foi gravado.');
    }).then((stream) => postForm(form).then(() => stream, (err) => {
      stopTracks(stream);
      throw err;
    })).then((stream) => {
      built = true;
      // The capture runs on the server from here on; without an audio graph the page still
      // shows the panel whose stop form ends it.
      try { recorder = new Recorder(stream); } catch (err) { stopTracks(stream); recorder = null; }
      return swapMain();
    }).then(() => {
      if (!recorder) return panelMessage(NO_AUDIO);
      if (!recorder.uploader) throw new Error(''); // the page came back without its recording panel
      recorder.begin();
      announce('Gravando.');
    }).catch((err) => {
      if (btn) btn.disabled = false;
      if (!built) return fail(err.message);
      if ($('[data-capture]')) return panelMessage(err.message);
      // Started on the server, but the page shows no panel to record into; a reload shows it.
      if (recorder) recorder.close();
      recorder = null;
      fail(('A gravação começou, mas a página não mostrou o painel. Recarregue a página. ' + err.message).trim());
    });
  });
}

function bindCapture(panel) {
  uploaderFor(panel);
  if (recorder) recorder.attach(panel); else plug(panel, false);
  const btn = $('[data-reconnect]', panel);
  if (btn && canRecord()) btn.addEventListener('click', () => once(btn, () => reconnect(btn)));
}

// The microphone again for the panel's capture, once the chunks this browser kept for it are in
// its queue: the page is fetched again first, so that the new recorder numbers its chunks and
// times them after everything the server holds by then.
function reconnect(btn) {
  const had = document.activeElement === btn;
  return microphone().then((stream) => restored.then(() => swapMain().catch(() => {})).then(() => {
    const panel = $('[data-capture]');
    if (!panel) return stopTracks(stream); // the capture has ended meanwhile: the page says so
    try { recorder = new Recorder(stream); } catch (err) { stopTracks(stream); return panelMessage(NO_AUDIO); }
    recorder.attach(panel);
    if (panel.dataset.state === 'recording') recorder.begin();
    // The button is gone: the focus goes to the panel's heading, which says the tab records.
    const heading = $('#rec-h', panel);
    if (had && heading && [document.body, btn].includes(document.activeElement)) {
      heading.tabIndex = -1;
      heading.focus({ preventScroll: true });
    }
    announce('Microfone reconectado.');
  }), () => panelMessage('O microfone continua bloqueado. Você ainda pode parar a gravação.'));
}

function bindPause(form) {
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    once(form, () => {
      const resume = /\/resume$/.test(form.getAttribute('action') || '');
      if (!resume && recorder) recorder.halt();
      return postForm(form).then(() => swapMain().then((was) => {
        if (resume && recorder) recorder.begin();
        // The focus stays on the button, which now says the opposite.
        const again = $('[data-pause]');
        if (again && document.activeElement === document.body && (was === document.body || form.contains(was)))
          again.focus({ preventScroll: true });
        announce(resume ? 'Gravação retomada.' : 'Gravação pausada.');
      }), (err) => panelMessage(err.message));
    });
  });
}

// After the stop's answer the notes are saved once more, read-only meanwhile with a word that
// says why, so that the page is left with nothing typed unsaved.
function lastNotes() {
  const form = notesForm();
  if (form && form.close) form.close('Gravação parada. Salvando as últimas notas…');
  return flushNotes();
}

function bindStop(form) {
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const btn = $('[data-stop]', form);
    if (btn && btn.disabled) return; // a stop is under way
    const pause = $('[data-pause]');
    const label = btn ? Array.from(btn.childNodes) : [];
    const say = (text) => { if (btn) btn.textContent = text; };
    [btn, pause].forEach((b) => { if (b) b.disabled = true; });
    say('Enviando o último trecho…');
    const r = recorder;
    const panel = form.closest('[data-capture]');
    const u = panel && uploaders.get(panel.dataset.captureId);
    if (r) r.halt();
    // The chunks go while anything gets through, and the notes as they stand now are saved
    // meanwhile, however long the server is busy; keys typed during the stop are saved after it.
    let saved = false;
    const notes = flushNotes(null, true).then(() => { saved = true; });
    (u ? u.drain() : Promise.resolve(true)).then((all) => {
      if (r) r.close();
      if (!all) u.status('Alguns trechos não chegaram. A transcrição segue com o que chegou.');
      if (!saved) say('Salvando as notas…');
      return notes;
    }).then(() => postForm(form)).then((data) => {
      recorder = null;
      // What is still queued stays kept: the next page learns which the server has, and says
      // how much did not reach it.
      if (u) u.halted = true;
      return lastNotes().then(() => location.assign(data.redirect || location.pathname));
    }, (err) => {
      if (btn) { btn.disabled = false; btn.replaceChildren(...label); }
      if (pause) pause.disabled = false;
      // The microphone is closed: the panel no longer says this tab records, and shows why to the
      // person who pressed stop (a phone keeps the button far below the panel's text), whose focus
      // the disabled button lost.
      const shown = $('[data-capture]');
      if (r) {
        recorder = null;
        if (shown) plug(shown, false);
      }
      panelMessage(err.message);
      if (typing(document.activeElement)) return;
      if (btn && document.activeElement === document.body) btn.focus({ preventScroll: true });
      $$('[data-upload-state], [data-reconnect-note]').forEach(inView);
    });
  });
}

function bindPoll(el) {
  let said = '';
  const tick = setInterval(() => {
    if (!el.isConnected) return clearInterval(tick);
    fetch(el.dataset.poll, { credentials: 'same-origin', headers: { Accept: 'application/json' } })
      .then((res) => (res.ok ? res.json() : null))
      .then((d) => {
        if (!d || !el.isConnected) return;
        if (d.status !== el.dataset.status || (el.dataset.regen === '1' && d.regenerating === 0)) {
          clearInterval(tick);
          // Someone typing in the notes keeps the text and the keys: the content is swapped.
          const area = $('main [data-autosave]');
          if (!area || (document.activeElement !== area && !unsavedNotes())) return location.reload();
          swapMain().then(() => history.replaceState(history.state, '', own), () => location.reload());
        } else if (d.total) {
          const text = 'Transcrito ' + d.transcribed + ' de ' + d.total + ' trechos.';
          if (text !== said) announce((said = text));
        }
      })
      .catch(() => {});
  }, 3000);
}

function bindZone(input) {
  try {
    const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
    if (zone) input.value = zone;
  } catch (e) { /* the server's default stays */ }
}

function bindAgenda(cal) {
  const scroll = $('[data-cal-scroll]', cal);
  const now = $('[data-now]', cal);
  if (scroll) {
    // A whole hour at the top, also where the grid cannot scroll that far.
    const h = scroll.scrollHeight / 24;
    const last = Math.floor((scroll.scrollHeight - scroll.clientHeight) / h);
    const hour = Math.min(Math.floor((now ? num(now.dataset.minute, 480) : 480) / 60) - 1, last);
    const smooth = scroll.style.scrollBehavior;
    scroll.style.scrollBehavior = 'auto';
    scroll.scrollTop = Math.max(0, hour * h);
    scroll.style.scrollBehavior = smooth;
  }
  if (scroll && now) {
    // The server's minute (the account's zone) plus the time since: the browser's zone plays no part.
    const minute = num(now.dataset.minute, 0);
    const base = Math.floor(minute / 15) * 15;
    const drawn = performance.now();
    const place = () => {
      if (!now.isConnected) return clearInterval(tick);
      const m = minute + Math.floor((performance.now() - drawn) / 60000);
      now.hidden = m >= 1440; // past midnight the line belongs to another day's column
      now.style.transform = 'translateY(' + ((m - base) / 15) * (scroll.scrollHeight / 96) + 'px)';
    };
    const tick = setInterval(place, 60000);
    place();
  }
  const views = { d: 'day', w: 'week', m: 'month', a: 'list' };
  document.addEventListener('keydown', (e) => {
    const dialog = $('#shortcuts');
    if (e.metaKey || e.ctrlKey || e.altKey || typing(e.target) || (dialog && dialog.open)) return;
    const k = e.key;
    if (k === 'Escape') follow($('.cal-detail .close', cal));
    else if (k === 't') follow($('.cal-bar .btn:first-child', cal));
    else if (k === 'j' || k === 'n' || k === 'ArrowRight') follow($('[data-key-next]', cal));
    else if (k === 'k' || k === 'p' || k === 'ArrowLeft') follow($('[data-key-prev]', cal));
    else if (views[k]) follow($$('.seg a', cal).find((a) => a.href.indexOf('view=' + views[k]) >= 0));
  });
}

// An opened agenda event takes the focus: keys and a screen reader start at its title.
function focusDetail(detail) {
  const h = $('#evd-h', detail) || detail;
  h.tabIndex = -1;
  h.focus();
}

function each(root, sel, fn) {
  $$(sel, root).forEach((el) => {
    if (!el.dataset.bound) { el.dataset.bound = '1'; fn(el); }
  });
}

function bind(root) {
  bindShortcuts();
  each(root, '[data-copy]', bindCopy);
  each(root, '#form-error', bindReason);
  each(root, '[data-print]', bindPrint);
  each(root, '[data-autosave-form]', bindAutosave);
  each(root, '[data-start-form]', bindStart);
  each(root, '[data-capture]', bindCapture);
  each(root, '[data-pause-form]', bindPause);
  each(root, '[data-stop-form]', bindStop);
  each(root, '[data-poll]', bindPoll);
  each(root, '[data-timezone]', bindZone);
  each(root, '[data-calendar]', bindAgenda);
  each(root, '.cal-detail', focusDetail);
}

setInterval(() => {
  $$('[data-elapsed]').forEach((el) => {
    if (el.dataset.state !== 'recording' || el.closest('.silent')) return;
    const started = Date.parse(el.dataset.started);
    if (isNaN(started)) return;
    el.textContent = clock(Date.now() - started - num(el.dataset.pausedMs, 0));
  });
}, 1000);

// Leaving asks while this tab records (its chunk so far is cut and kept first), while a chunk
// that the browser could not keep waits for the server, or while the notes are unsaved.
window.addEventListener('beforeunload', (e) => {
  const active = recorder && recorder.active;
  if (active) recorder.flush();
  const unkept = Array.from(uploaders.values()).some((u) => !u.halted && u.queue.some((c) => !c.safe));
  if (active || unkept || unsavedNotes()) {
    e.preventDefault();
    e.returnValue = '';
  }
});

// Chunks that the browser could not keep are lost with the page: the meeting's next page in this
// tab says how much.
const lostKey = (meeting) => 'tallyroom-lost:' + meeting;
window.addEventListener('pagehide', () => {
  uploaders.forEach((u) => {
    const ms = u.queue.reduce((sum, c) => sum + (c.safe === false ? c.ms : 0), 0);
    try {
      if (ms) sessionStorage.setItem(lostKey(u.meeting), num(sessionStorage.getItem(lostKey(u.meeting)), 0) + ms);
    } catch (e) { /* nowhere to note it */ }
  });
});

const inView = (el) => el.scrollIntoView({ block: 'nearest', behavior: 'instant' });

// Posts a form without leaving the page (this tab records) and tells the outcome where the person
// is. A refusal is drawn beside its field (bindReason). A success is spoken (over any earlier
// refusal), its text moves beside the form it confirms (after it, or after its panel's heading when
// the form is gone) and, unless the person has gone into another field meanwhile, the focus goes
// where the page's own post lands: the panel's heading, or the first field of a form in a
// disclosure, which stays open. A post that fails (the server busy, the form too large) is told
// beside the form, in the server's words, until the next try; what was typed stays.
function postInPlace(form, submitter) {
  const action = form.getAttribute('action');
  const panel = form.closest('section[aria-labelledby]');
  const headingId = panel && panel.getAttribute('aria-labelledby');
  const opened = !!form.closest('details[open]');
  $$('[data-failed]', form).forEach((el) => el.remove());
  return swapMain(form, submitter).then((was) => {
    const done = $('main > .flash.ok');
    if (!done) return;
    const again = $$('main form').find((f) => f.getAttribute('action') === action);
    const heading = headingId && document.getElementById(headingId);
    const disclosure = again && again.closest('details');
    if (disclosure && opened) disclosure.open = true;
    if (again) again.after(done);
    else if (heading) heading.after(done);
    let target = !panel && again && $('input:not([type=hidden]), textarea, select', again);
    if (!target && heading) {
      heading.tabIndex = -1;
      target = heading;
    }
    // Still where the post left it: on the form (gone with the old content) or nowhere.
    const body = document.body;
    if (target && document.activeElement === body && (was === body || form.contains(was))) {
      target.focus({ preventScroll: true });
      [target, done].forEach(inView);
    }
    announce(spoken(done));
  }, (err) => {
    if (!form.isConnected) return panelMessage(err.message);
    const note = document.createElement('p');
    note.className = 'field-error';
    note.dataset.failed = '';
    note.append(glyph('!'), ' ' + err.message);
    form.append(note);
    if (form.contains(document.activeElement)) inView(note);
    announce(err.message);
  });
}

// A form that leaves the page saves the notes first (notes still unsaved then make the browser
// ask); while this tab records, the page's forms are posted without leaving it, as pause is. Each
// posts once however often it is submitted meanwhile.
let leaving = null;
document.addEventListener('submit', (e) => {
  const form = e.target;
  if (e.defaultPrevented || form === leaving || form.method === 'dialog') return;
  const sub = e.submitter;
  if (recorder && form.method === 'post' && form.closest('main')) {
    e.preventDefault();
    once(form, () => postInPlace(form, sub));
  } else if (unsavedNotes() || form.dataset.posting) {
    // It waits, saying so, while the notes' save waits for the server.
    e.preventDefault();
    once(form, () => {
      const label = sub ? Array.from(sub.childNodes) : [];
      if (sub) sub.disabled = true;
      return flushNotes(() => {
        if (sub) sub.textContent = 'Salvando as notas…';
        announce('Salvando as notas…');
      }).then(() => {
        if (sub) { sub.disabled = false; sub.replaceChildren(...label); }
        leaving = form;
        form.requestSubmit(sub);
        leaving = null;
      });
    });
  }
});

bind(document);

// The chunks this browser still keeps for the meeting of the page go to the server: those of the
// capture its panel shows join that queue, the others (an ended capture's) are sent to learn which
// the server has. Resolves once they are queued.
const restored = (() => {
  const panel = $('[data-capture]');
  const path = /^\/meetings\/([^/]+)$/.exec(new URL(own, location.href).pathname);
  const meeting = panel ? panel.dataset.meeting : path && decodeURIComponent(path[1]);
  if (!meeting) return Promise.resolve();
  let lost = 0;
  try {
    lost = num(sessionStorage.getItem(lostKey(meeting)), 0);
    sessionStorage.removeItem(lostKey(meeting));
  } catch (e) { /* nothing noted */ }
  if (lost) {
    const u = panel ? uploaderFor(panel) : null;
    if (u) { u.lost += lost; u.status(); } else tellLost(lost);
  }
  const token = $('input[name=csrf]');
  return kept.of(meeting).then((chunks) => {
    chunks.sort((a, b) => a.seq - b.seq).forEach((c) => {
      const u = uploaderOf(meeting, c.capture, false);
      if (!u.csrf) u.csrf = token ? token.value : '';
      u.add(c, true);
    });
  });
})();
