// Tallyroom's browser script: it only enhances the pages, found through their data attributes.
'use strict';
const RATE = 16000;
const MAX_CHUNK = 2000000;
const REFUSED = [400, 403, 404, 409, 413, 422];
const NO_AUDIO = 'Este navegador não grava áudio. Use uma versão recente do Orlim Quorla, Chrome, Firefox ou Safari.';
let recorder = null;
// A stop under way in this tab: from the press until its page is left or it is refused.
let stopping = false;

const $ = (sel, root) => (root || document).querySelector(sel);
const $$ = (sel, root) => Array.from((root || document).querySelectorAll(sel));
const two = (n) => (n < 10 ? '0' : '') + n;
// A count and its noun in agreement: "1 trecho", "3 trechos".
const counted = (n, one, many) => n + ' ' + (n === 1 ? one : many);
const num = (text, fallback) => {
  const n = parseInt(text, 10);
  return isNaN(n) ? fallback : n;
};

// Speaks through the live region, cleared first so that a repeated text is read again. Texts take
// turns: each stands at least SPOKEN_MS before the next replaces it, so that none is cleared
// before it is read; a text told again while it waits is not queued twice.
const SPOKEN_MS = 1000;
const toSpeak = [];
let spokenAt = -SPOKEN_MS;
let speaking = false;
function announce(text) {
  if (!$('#announce') || toSpeak[toSpeak.length - 1] === text) return;
  toSpeak.push(text);
  if (!speaking) speakNext();
}
function speakNext() {
  speaking = toSpeak.length > 0;
  if (!speaking) return;
  setTimeout(() => {
    const el = $('#announce');
    if (el) el.textContent = '';
    setTimeout(() => {
      const live = $('#announce');
      if (live) live.textContent = toSpeak.shift();
      else toSpeak.shift();
      spokenAt = Date.now();
      speakNext();
    }, 40);
  }, Math.max(0, spokenAt + SPOKEN_MS - Date.now()));
}

function clock(ms) {
  const s = Math.floor(Math.max(0, ms) / 1000);
  return two(Math.floor(s / 3600)) + ':' + two(Math.floor((s % 3600) / 60)) + ':' + two(s % 60);
}

// A plain-text answer's text: the busy server's refusal, sent before it read the request.
const plainOf = (type, text) => (/^text\/plain/.test(type || '') && text.trim()) || '';
// A JSON answer, or null for one that is not JSON (an HTML error page); a plain-text answer gives
// its text as the "error".
const jsonOf = (res) => res.text().then((text) => {
  try { return JSON.parse(text); } catch (e) { /* not JSON */ }
  const plain = plainOf(res.headers.get('Content-Type'), text);
  return plain ? { error: plain } : null;
}, () => null);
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
  try { said = JSON.parse(text).error; } catch (e) { said = plainOf(res.headers.get('Content-Type'), text) || (said && said.textContent); }
  // Whose answer it is: the account its page names (none signed in: none), and the login page.
  const who = ($('meta[name=account]', doc) || {}).content || '';
  return { res: res, doc: doc, main: main, said: said, who: who, login: /^\/login/.test(new URL(res.url).pathname) };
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
    if (stopping || e.metaKey || e.ctrlKey || e.altKey || dialog.open || typing(t) || (t && t.tagName === 'BUTTON')) return;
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
// Notes save once typing pauses (1.5 s), and while it goes on steadily, at least this long after
// the first key not yet sent: a lid closed mid-sentence loses at most that much.
const NOTES_PAUSE_MS = 1500;
const NOTES_STEADY_MS = 10000;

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
  let since = 0; // when the first edit not sent yet was typed (0: none)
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
    since = 0;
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
    const at = Date.now();
    if (!since) since = at;
    timer = setTimeout(save, Math.max(0, Math.min(NOTES_PAUSE_MS, since + NOTES_STEADY_MS - at)));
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
    if (!fresh || !(res.ok || res.status === 409 || res.status === 422)) {
      throw Object.assign(new Error(got.said || failed(res.status)), { status: res.status });
    }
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
// A new element with properties and children.
const make = (tag, props, ...children) => {
  const el = Object.assign(document.createElement(tag), props);
  el.append(...children);
  return el;
};
const glyph = (text) => {
  const el = make('span', { textContent: text });
  el.setAttribute('aria-hidden', 'true');
  return el;
};

// The chunks that the server has not taken yet, kept in the browser's storage (IndexedDB) so that a
// reload or a closed tab loses none: a later page of their account sends them. Each is kept a day
// at most; then it goes, and `gone` notes for its owner how much of which meeting went (no audio).
// Beside them, the stops pressed that the server has not taken yet (`stops`, by capture): a later
// page of their account posts each once the capture's chunks are sent.
// Nothing here fails: with the storage refused, `put` resolves false and the readers with none.
const account = ($('meta[name=account]') || {}).content || '';
const kept = (() => {
  let opened = null;
  const open = () => opened || (opened = new Promise((done) => {
    try {
      const req = indexedDB.open('tallyroom-audio', 3);
      req.onupgradeneeded = (e) => {
        const db = req.result;
        if (e.oldVersion < 2) {
          // Chunks kept before they carried their account cannot be told from another person's.
          if (e.oldVersion) db.deleteObjectStore('chunks');
          const s = db.createObjectStore('chunks', { keyPath: ['capture', 'seq'] });
          s.createIndex('account', 'account');
          s.createIndex('until', 'until');
          db.createObjectStore('gone', { keyPath: ['account', 'meeting'] });
        }
        db.createObjectStore('stops', { keyPath: 'capture' });
      };
      req.onsuccess = () => done(req.result);
      req.onerror = req.onblocked = () => done(null);
    } catch (e) { done(null); }
  }));
  // `work` on the stores in one transaction; resolves, once it is done, with what the function
  // `work` returns gives, or with `failed`.
  const run = (mode, work, failed) => open().then((db) => new Promise((done) => {
    try {
      const tx = db.transaction(['chunks', 'gone', 'stops'], mode);
      const result = work(tx.objectStore('chunks'), tx.objectStore('gone'), tx.objectStore('stops'));
      tx.oncomplete = () => done(result ? result() : true);
      tx.onerror = tx.onabort = () => done(failed);
    } catch (e) { done(failed); }
  }));
  const mine = (s) => s.index('account').getAll(account);
  const got = (req) => () => req.result;
  return {
    // A chunk of the uploader's capture (in place of its number `was`, when renumbered).
    put: (u, c, was) => run('readwrite', (s) => {
      if (was !== undefined) s.delete([u.capture, was]);
      s.put({ account: account, meeting: u.meeting, capture: u.capture, seq: c.seq, offset: c.offset, ms: c.ms,
        blob: c.blob, until: c.until });
    }, false),
    drop: (u, c) => run('readwrite', (s) => { s.delete([u.capture, c.seq]); }, false),
    // The signed-in account's chunks: all, or its capture's.
    mine: () => run('readonly', (s) => got(mine(s)), []),
    of: (u) => kept.mine().then((cs) => cs.filter((c) => c.capture === u.capture)),
    forget: () => run('readwrite', (s) => {
      mine(s).onsuccess = (e) => e.target.result.forEach((c) => s.delete([c.capture, c.seq]));
    }, false),
    // Chunks past their day go, whoever's they are.
    expire: () => run('readwrite', (s, gone) => {
      s.index('until').openCursor(IDBKeyRange.upperBound(Date.now())).onsuccess = (e) => {
        const cur = e.target.result;
        if (!cur) return;
        const c = cur.value;
        gone.get([c.account, c.meeting]).onsuccess = (g) =>
          gone.put({ account: c.account, meeting: c.meeting, ms: c.ms + ((g.target.result || {}).ms || 0) });
        cur.delete();
        cur.continue();
      };
    }, false),
    // What went of the signed-in account's audio, read once.
    gone: () => run('readwrite', (s, gone) => {
      const req = gone.getAll(IDBKeyRange.bound([account, ''], [account, '\uffff']));
      req.onsuccess = () => req.result.forEach((g) => gone.delete([account, g.meeting]));
      return got(req);
    }, []),
    // A stop pressed for the uploader's capture, with the length recorded at the press (`at`, when
    // this tab recorded it), until the server takes it.
    stop: (u, at) => run('readwrite', (s, g, stops) => {
      stops.put({ account: account, meeting: u.meeting, capture: u.capture, at: at });
    }, false),
    unstop: (u) => run('readwrite', (s, g, stops) => { stops.delete(u.capture); }, false),
    // The signed-in account's stops.
    stops: () => run('readonly', (s, g, stops) => {
      const req = stops.getAll();
      return () => req.result.filter((r) => r.account === account);
    }, []),
  };
})();

// A line atop the page's content (after its head), marked by the attribute `name`="`value`",
// written over when told again: an error (`flashErr`), or news (`flashOk`).
function flashLine(kind, name, value, ...what) {
  const main = $('main');
  if (!main) return;
  let el = $('[' + name + '="' + value + '"]', main);
  if (!el) {
    el = make('p', { className: 'flash ' + kind });
    el.setAttribute('role', kind === 'err' ? 'alert' : 'status');
    el.setAttribute(name, value);
    const head = $('.page-head', main);
    if (head) head.after(el); else main.prepend(el);
  }
  el.replaceChildren(glyph(kind === 'err' ? '!' : '✓'), ' ', ...what);
}
const flashErr = (name, value, ...what) => flashLine('err', name, value, ...what);
const flashOk = (name, value, ...what) => flashLine('ok', name, value, ...what);
// How much audio of this page's meeting never reached the server, where no panel says it.
let lostHere = 0;
const tellLost = (ms) => flashErr('data-lost', '', lostText((lostHere += ms)));

// The tabs of this browser tell each other of a capture taken over or stopped, and of an account
// signing out.
const tabs = (() => {
  try { return new BroadcastChannel('tallyroom'); } catch (e) { return { postMessage() {} }; }
})();
const KEEPS_NOTHING = 'Este navegador não guarda o áudio: não recarregue a página.';
const sending = (n) => 'Enviando ' + counted(n, 'trecho', 'trechos');
const ANOTHER_ACCOUNT = 'Outra conta entrou neste navegador. O microfone desta aba foi fechado; o áudio gravado fica ' +
  'guardado aqui e vai para o servidor quando você entrar de novo neste navegador. Para pausar ou parar a gravação, ' +
  'entre de novo com a sua conta.';
const BACK_AGAIN = 'Sua conta entrou de novo neste navegador. Recarregue esta página para pausar ou parar a gravação ' +
  'por ela.';
const LEAVING = 'Saindo da conta: o microfone desta aba foi fechado.';
const meetingPath = (meeting) => '/meetings/' + encodeURIComponent(meeting);
// The states that stand in a recording panel's line until they change (Uploader.stand): the sends
// failing (the link down, the server busy), and her session ended, with the way back in.
const retrying = (u) => ({
  key: 'retry', text: () => 'Envio falhou. Tentando de novo (' + counted(u.queue.length, 'trecho', 'trechos') + ' aguardando).',
});
const signedOut = (u) => ({
  key: 'signed-out',
  text: () => 'Sua sessão terminou. O áudio gravado fica guardado neste navegador e vai para o servidor quando você entrar de novo.',
  link: { href: '/login?next=' + encodeURIComponent(meetingPath(u.meeting)), text: 'entrar de novo' },
});
// A stop kept from an earlier press, as the page that posts it tells.
const STOP_TAKEN = 'A parada que você pediu chegou ao servidor, depois de todo o áudio guardado neste navegador. ' +
  'A transcrição está na fila.';
const STOP_WAS_DONE = 'A gravação que você parou já estava encerrada; o áudio guardado neste navegador chegou ao servidor.';
const STOP_GOES_ON = 'A parada que você pediu antes continua: primeiro vai o áudio guardado neste navegador.';
const STOP_KEPT = ' A parada fica guardada neste navegador e vai para o servidor quando ele responder.';
const STOP_KEPT_SIGNED_OUT = 'A parada fica guardada neste navegador e vai para o servidor quando você entrar de novo.';

// The captures that a tab of this browser records, kept across its tabs (localStorage) with
// their meeting and account: their stop says that every chunk recorded here is stored, and a
// sign-out ends them.
const recordedHere = (() => {
  const KEY = 'tallyroom-recorded';
  const read = () => {
    try { return JSON.parse(localStorage.getItem(KEY)) || {}; } catch (e) { return {}; }
  };
  const write = (all) => {
    try { localStorage.setItem(KEY, JSON.stringify(all)); } catch (e) { /* not kept: the stop waits for late audio */ }
  };
  return {
    add: (u) => write(Object.assign(read(), { [u.capture]: { meeting: u.meeting, account: account } })),
    has: (capture) => !!read()[capture],
    drop: (capture) => {
      const all = read();
      if (all[capture]) { delete all[capture]; write(all); }
    },
    mine: () => Object.entries(read()).filter(([, r]) => r.account === account)
      .map(([capture, r]) => ({ capture: capture, meeting: r.meeting })),
  };
})();

// Stops a capture on the server, saying that this browser holds nothing more of it: a stop
// elsewhere waits no longer for its audio, and a sign-out ends its recordings, a stop kept in the
// browser (`pressed`) where it was pressed. Never fails.
const stopSent = (meeting, csrf, pressed) => {
  const body = new URLSearchParams({ csrf: csrf, sent: 'all' });
  if (pressed) body.set('capture', pressed.capture);
  if (pressed && typeof pressed.at === 'number') body.set('at', String(pressed.at));
  return reach(meetingPath(meeting) + '/capture/stop', {
    method: 'POST', body: body, credentials: 'same-origin', headers: { Accept: 'application/json' },
  }).catch(() => {});
};

// Writes a recording panel's upload line: `text`, whose last words `link.text` are a link to
// `link.href` when there is a link, then `after`. The link stays the same element while it stays
// the same, so that the focus of someone on it is kept while the counts after it change.
function paintLine(el, text, link, after) {
  const at = link ? text.lastIndexOf(link.text) : -1;
  if (!el.parts) {
    el.parts = [document.createTextNode(''), null, document.createTextNode('')];
    el.replaceChildren(el.parts[0], el.parts[2]);
  }
  const [head, was, tail] = el.parts;
  let a = was;
  if (at >= 0 && !(a && a.getAttribute('href') === link.href && a.textContent === link.text)) {
    a = make('a', { href: link.href, textContent: link.text });
    if (was) was.replaceWith(a); else head.after(a);
  } else if (at < 0 && a) {
    a.remove();
    a = null;
  }
  el.parts[1] = a;
  const join = (...parts) => parts.filter(Boolean).join(' ');
  head.data = a ? text.slice(0, at) : join(text, after);
  tail.data = a ? text.slice(at + link.text.length) + (after ? ' ' + after : '') : '';
}

// The chunks of one capture on their way to the server: numbered here, so that a new chunk never
// takes a number that a chunk of the capture kept, queued or stored holds; kept in the browser
// until taken; sent one request at a time, in order, from one tab of the browser: the one that
// holds the capture (a lock, `claim`). `open`: the page shows the capture's panel. Once the server
// says the capture ended, what is still here is lost, and the page says how much.
class Uploader {
  constructor(meeting, capture, open) {
    Object.assign(this, {
      meeting: meeting, capture: capture, open: open, csrf: '', queue: [], next: 0, reach: 0, uploading: false,
      received: 0, lost: 0, told: 0, taken: 0, moving: 0, busy: 0, wake: null, halted: false, mine: false,
      claimed: null, free: null, signal: null, yielded: false, recording: false, said: '', reason: '', unkept: 0,
      stopped: false, gone: false, late: 0, finished: false, foreign: false, standing: null, stopKept: null,
      stopPosting: false, stopTimer: null, stopWake: null, stopTries: 0, pressing: false,
    });
  }

  take() { return this.next++; }
  raise(n) { this.next = Math.max(this.next, n); }

  // A chunk {seq, offset, ms, blob} joins the queue, kept in the browser first (a restored one is).
  add(c, restored) {
    c.tries = 0;
    c.until = c.until || Date.now() + 86400000;
    c.kept = restored ? Promise.resolve(true) : kept.put(this, c);
    c.kept.then((ok) => {
      c.safe = ok;
      if (!ok && !this.unkept) {
        this.unkept = 1;
        this.status();
      }
    });
    this.raise(c.seq + 1);
    this.reach = Math.max(this.reach, c.offset + c.ms);
    this.finished = false;
    this.queue.push(c);
    this.status();
    this.pump();
  }

  // The panel's upload line: the reason that stands until the next press (a refusal, why the
  // recording here ended), the state that stands until it changes (stand), a message, that the
  // browser keeps nothing, the audio that did not reach the server, then the counts beside them.
  // What is new is spoken, a state that stands as it begins or changes, never the counts. Without a
  // panel only the loss is told, atop the page.
  status(message) {
    const grew = this.lost - this.told;
    this.told = this.lost;
    const st = this.standing;
    const fresh = st && st.key !== this.said;
    this.said = st ? st.key : '';
    if (!this.open) {
      if (grew) tellLost(grew);
      return this.tellLate();
    }
    const lost = this.lost ? lostText(this.lost) : '';
    const keeps = this.unkept && this.recording ? KEEPS_NOTHING : '';
    const said = [fresh && st.text(), message, keeps && this.unkept === 1 && keeps, grew && lost];
    if (keeps) this.unkept = 2;
    if (said.some(Boolean)) announce(said.filter(Boolean).join(' '));
    const n = this.queue.length;
    const el = $('[data-upload-state]');
    if (el) paintLine(el, [this.reason, st && st.text()].filter(Boolean).join(' '), st && st.link, [message, keeps, lost,
      counted(this.received, 'trecho enviado', 'trechos enviados') + ' nesta aba' + (n ? ', ' + n + ' aguardando' : '') + '.']
      .filter(Boolean).join(' '));
  }

  // The state that stands in the panel until it changes (retrying, signedOut), or none.
  stand(state) {
    if (!state && !this.standing) return;
    this.standing = state || null;
    this.status();
  }

  // Her account is signed in again on this browser: what waits for it goes now. A tab that acts for
  // nobody goes on doing so (her next page sends what it kept), and says how to take it up again.
  hurry() {
    if (this.foreign) {
      if (this.reason !== ANOTHER_ACCOUNT) return;
      this.reason = BACK_AGAIN;
      this.status();
      return announce(BACK_AGAIN);
    }
    if (this.standing && this.standing.key === 'signed-out' && !this.queue.length) this.stand(null);
    if (this.wake) this.wake();
    if (this.stopWake) this.stopWake();
  }

  // Makes the capture this tab's (`wait`: once no other tab holds it; else only if none does), and
  // queues the chunks the browser keeps for it, and takes on a stop kept for it. Resolves once it
  // is, or is not. A tab that acts for nobody takes nothing.
  claim(wait = true) {
    if (this.foreign) return Promise.resolve();
    if (this.claimed) return this.claimed;
    this.yielded = false;
    const got = () => Promise.all([kept.of(this), kept.stops()]).then(([chunks, stops]) => {
      if (this.yielded || this.foreign) return;
      this.mine = true;
      const head = this.uploading && this.queue.shift();
      chunks.forEach((c) => { if (!this.queue.some((q) => q.seq === c.seq) && c.seq !== (head || {}).seq) this.add(c, true); });
      this.queue.sort((a, b) => a.seq - b.seq);
      if (head) this.queue.unshift(head);
      this.stopKept = stops.find((r) => r.capture === this.capture) || null;
      this.pump();
      this.settle();
    });
    if (!navigator.locks) return (this.claimed = got());
    const signal = (this.signal = new AbortController()).signal;
    return (this.claimed = new Promise((done) => {
      navigator.locks.request('tallyroom-capture:' + this.capture, wait ? { signal } : { ifAvailable: true }, (lock) => {
        if (!lock || this.yielded) return done();
        return got().then(() => {
          done();
          if (this.mine) return new Promise((free) => { this.free = free; });
        });
      }).catch(done);
    }).then(() => { if (!this.mine) this.claimed = null; }));
  }

  // The capture goes back to the browser, for another tab to send.
  letGo() {
    this.mine = false;
    this.claimed = null;
    if (this.signal) this.signal.abort();
    if (this.free) this.free();
    this.free = this.signal = null;
  }

  // The capture is this tab's from now on: another that records or sends it lets it go.
  seize() {
    this.reason = '';
    tabs.postMessage({ take: this.capture });
    return this.claim();
  }

  // This tab's recording of the capture ends: its last chunk is kept, the microphone closes, and
  // the panel says why until the person acts again.
  leave(why) {
    const r = recorder;
    if (!r || r.uploader !== this) return;
    r.halt();
    r.close();
    recorder = null;
    this.recording = false;
    const panel = this.panel();
    if (panel) plug(panel, false);
    this.reason = why;
    this.status();
    announce(why);
  }

  // Another tab has taken the capture: this one stops recording it and, its chunks kept, lets it
  // go; it sends on only what the browser could not keep, which no other tab has.
  yieldTo() {
    this.leave('A gravação continua em outra aba. O microfone desta aba foi fechado.');
    this.yielded = true;
    if (this.signal) this.signal.abort();
    return Promise.all(this.queue.map((c) => c.kept)).then(() => {
      if (this.xhr) this.xhr.abort();
      this.queue = this.queue.filter((c) => c.safe === false);
      this.letGo();
      this.status();
    });
  }

  // Once its capture has stopped, what this tab still sends of it (chunks recorded before the
  // stop) is told atop the page, and that it has all gone.
  tellLate() {
    if (!this.stopped) return;
    const n = this.queue.length;
    if (n) this.late = Math.max(this.late, n);
    if (!this.late) return;
    flashOk('data-late', this.capture, n
      ? 'Enviando ' + counted(n, 'trecho gravado', 'trechos gravados') + ' antes da parada da gravação…'
      : 'Todo o áudio gravado antes da parada chegou ao servidor.');
  }

  // The server has said that the capture stopped: once the tab that holds the capture in this
  // browser has sent all it holds of it, it says so, and the transcription waits no longer.
  finish() {
    if (this.finished || this.halted || this.queue.length || !this.stopped || (navigator.locks && !this.mine)) return;
    this.finished = true;
    recordedHere.drop(this.capture);
    stopSent(this.meeting, this.csrf);
  }

  // Another account has signed in on this browser: this tab acts for nobody from now on. Nothing
  // of hers goes under his session: this tab's recording ends (its last chunk kept), her audio and
  // a stop she pressed stay kept in the browser for her next sign-in here, and the panel says so
  // and offers no pause, stop or microphone (what they did would go under his session). Once what
  // it held is kept, the tab lets the capture go, for her next page to send.
  away() {
    if (this.foreign) return;
    this.foreign = true;
    this.standing = null;
    clearTimeout(this.stopTimer);
    this.stopTimer = this.stopWake = this.wake = null;
    const panel = this.panel();
    const focused = !!panel && panel.contains(document.activeElement);
    if (panel) panel.classList.add('foreign');
    if (recorder && recorder.uploader === this) this.leave(ANOTHER_ACCOUNT);
    else {
      this.reason = ANOTHER_ACCOUNT;
      this.status();
      announce(ANOTHER_ACCOUNT);
    }
    // Its controls are gone: the focus goes to the panel's heading, which says what the tab does.
    const heading = panel && $('#rec-h', panel);
    if (heading && (focused || document.activeElement === document.body)) {
      heading.tabIndex = -1;
      heading.focus({ preventScroll: true });
    }
    if (this.xhr) this.xhr.abort();
    Promise.all(this.queue.map((c) => c.kept)).then(() => this.letGo());
  }

  // A stop kept for the capture (stopKept: pressed on an earlier page, or here without an answer)
  // goes once every chunk of it that the browser holds is sent, from the tab that holds the
  // capture; while it gets no answer, or her session has ended, it goes again later.
  settle() {
    const r = this.stopKept;
    if (!r || this.pressing || this.stopPosting || this.stopTimer || this.halted || this.foreign || this.recording ||
      this.queue.length) return;
    if (navigator.locks && !this.mine) {
      // Once the capture is this tab's (claim settles again), or later, when another tab has it.
      if (!this.claimed) this.claim(false).then(() => { if (!this.mine) this.stopLater(0); });
      return;
    }
    this.stopPosting = true;
    const body = new URLSearchParams({ csrf: this.csrf, capture: this.capture });
    if (typeof r.at === 'number') body.set('at', String(r.at));
    if (recordedHere.has(this.capture)) body.set('sent', 'all');
    reach(meetingPath(this.meeting) + '/capture/stop', {
      method: 'POST', body: body, credentials: 'same-origin', headers: { Accept: 'application/json' },
    }).then((res) => jsonOf(res).then((data) => ({ status: res.status, data: data || {}, after: retryAfter(res) })),
      () => ({ status: 0, data: {}, after: 0 })).then(({ status, data, after }) => {
      this.stopPosting = false;
      if (this.foreign || this.stopKept !== r) return;
      if (status >= 200 && status < 300) return this.stopTaken(data);
      if ([401, 403, 404, 409].includes(status)) return this.stopChecked();
      if (status === 422) return this.forgetStop();
      this.stopLater(after);
    });
  }

  // The kept stop goes again after the wait the server asked for, or a back-off; sooner when her
  // account signs in again (hurry).
  stopLater(after) {
    this.stopTries++;
    const go = () => {
      clearTimeout(timer);
      this.stopTimer = this.stopWake = null;
      this.settle();
    };
    const timer = (this.stopTimer = setTimeout(go, after || Math.min(30000, 1000 * Math.pow(2, Math.min(this.stopTries, 5)))));
    this.stopWake = go;
  }

  forgetStop() {
    this.stopKept = null;
    kept.unstop(this);
  }

  // The kept stop was refused for want of a session, a token or an open capture: the meeting's
  // page says which, and for whom. Signed out, it waits for her; another account signed in, the
  // tab acts for nobody (away); the meeting gone, the stop goes with it; the capture ended, there
  // is nothing left to stop; her own page with another token, it goes again with that one.
  stopChecked() {
    page(meetingPath(this.meeting)).then(({ res, main, who, login }) => {
      if (login) {
        this.stand(signedOut(this));
        return this.stopLater(0);
      }
      if (who && who !== account) return this.away();
      if (res.status === 404) return this.forgetStop();
      if (!res.ok || !main) return this.stopLater(retryAfter(res));
      const panel = $$('[data-capture]', main).find((p) => p.dataset.captureId === this.capture);
      if (!panel) return this.stopTaken({ status: 'already_stopped' });
      if (panel.dataset.csrf !== this.csrf) {
        this.csrf = panel.dataset.csrf;
        return this.settle();
      }
      this.stopLater(0);
    }, () => this.stopLater(0));
  }

  // The server took the kept stop (or the capture had ended): the page that shows the capture
  // goes where the stop's answer leads; any other says so atop it (a status line, which speaks),
  // with the way to the meeting.
  stopTaken(data) {
    this.forgetStop();
    this.stand(null);
    recordedHere.drop(this.capture);
    tabs.postMessage({ ended: this.capture });
    this.over = true;
    if (this.panel()) return lastNotes().then(() => location.assign(data.redirect || meetingPath(this.meeting)));
    const text = data.status === 'already_stopped' ? STOP_WAS_DONE : STOP_TAKEN;
    flashOk('data-stopped', this.capture, text + ' ', make('a', { href: meetingPath(this.meeting), textContent: 'Ver a reunião' }));
    this.letGo();
  }

  // Uploads the head of the queue once it is kept, one request at a time: a chunk the browser
  // keeps from the tab that holds the capture, one it could not keep from the tab that has it.
  pump() {
    const c = this.queue[0];
    if (this.uploading || this.halted || this.foreign || !c) return;
    this.uploading = true;
    c.kept.then((ok) => {
      if (this.queue[0] === c && (this.mine || !ok)) return this.send(c).then((r) => this.answered(c, r));
      this.uploading = false;
      if (this.queue[0] !== c) this.pump();
    });
  }

  // A PUT of the chunk; every byte that leaves for the server counts as the link moving.
  send(c) {
    return new Promise((done) => {
      const x = (this.xhr = new XMLHttpRequest());
      x.open('PUT', '/meetings/' + encodeURIComponent(this.meeting) + '/capture/' + encodeURIComponent(this.capture) +
        '/chunks/' + c.seq);
      const headers = { 'Content-Type': 'audio/wav', 'X-CSRF-Token': this.csrf, 'X-Offset-Ms': String(c.offset),
        Accept: 'application/json' };
      Object.keys(headers).forEach((k) => x.setRequestHeader(k, headers[k]));
      x.upload.onprogress = () => { this.moving = Date.now(); };
      x.onload = () => {
        let data = null;
        try { data = JSON.parse(x.responseText); } catch (e) {
          const plain = plainOf(x.getResponseHeader('Content-Type'), x.responseText);
          if (plain) data = { error: plain };
        }
        done({ status: x.status, data: data, after: Math.max(0, parseInt(x.getResponseHeader('Retry-After'), 10) || 0) * 1000 });
      };
      x.onerror = () => done({ status: 0 });
      x.onabort = () => done({ cut: true });
      x.send(c.blob);
    });
  }

  answered(c, r) {
    this.xhr = null;
    this.moving = 0;
    // Let go meanwhile: the tab that holds the capture sends it.
    if (r.cut || this.queue[0] !== c) {
      this.uploading = false;
      return this.pump();
    }
    const s = r.status;
    const error = r.data && r.data.error;
    if (s >= 200 && s < 300) {
      this.received++;
      this.taken = Date.now();
      this.standing = null;
      // Taken after the capture's stop (recorded before it): the recording here ends.
      if (r.data && r.data.stopped) this.ended(false);
      return this.done(c);
    }
    // Recorded after the capture's stop: no part of the recording, and no loss.
    if (s === 410) {
      this.ended(false);
      return this.done(c);
    }
    // Too late for a stopped capture: the server's words say it, and what is lost.
    if (s === 409 && this.stopped) {
      this.lost += c.ms;
      return this.done(c, error || 'Trecho recusado (HTTP ' + s + ').');
    }
    if ([401, 403, 404, 409].includes(s) && (c.checked || 0) < 3) return this.check(c, s, error);
    if (REFUSED.includes(s)) {
      this.lost += c.ms;
      return this.done(c, error || 'Trecho recusado (HTTP ' + s + ').');
    }
    // A 503 without a wait asked for is the server's own failure to keep the chunk (a full disk),
    // whose reason it gives; a busy server's asks for a wait, and the line says the send failed.
    const busy = (s === 503 || s === 429) && r.after;
    if (busy) this.busy = Date.now() + r.after;
    this.retry(c, busy, s === 503 && !r.after && error ? { key: error, text: () => error } : null);
  }

  // The head is tried again after the wait that the server asked for, or else after a back-off
  // that the stop and her next sign-in cut short. Until a chunk is taken the line says why (`state`:
  // the server's reason, her session ended; else that the sends fail).
  retry(c, after, state) {
    c.tries++;
    this.stand(state || retrying(this));
    const go = () => {
      clearTimeout(timer);
      this.wake = null;
      this.uploading = false;
      this.pump();
    };
    const timer = setTimeout(go, after || Math.min(30000, 1000 * Math.pow(2, Math.min(c.tries, 5))));
    this.wake = after ? null : go;
  }

  // The head leaves the queue and the browser's storage; the next goes. Nothing left to send nor
  // recorded here, a stop kept for the capture goes, or else the capture goes back to the browser.
  done(c, message) {
    this.queue.shift();
    kept.drop(this, c);
    this.uploading = false;
    this.status(message);
    this.finish();
    this.settle();
    if (!this.queue.length && !this.recording && !this.halted && !this.stopKept) this.letGo();
    this.pump();
  }

  // The chunk was refused for want of a session, a token, a meeting or a free number: the meeting's
  // page says which, and for whom. Signed out, it waits, kept, for the person to be back; another
  // account signed in on the browser, it waits, kept, for her next sign-in (away); the meeting
  // gone or the capture ended, the recording here ends; its number taken on the server (a reload
  // while it was on its way), it goes again under the next number free there and here; with a new
  // token (signed in again), it goes again.
  check(c, s, error) {
    page(meetingPath(this.meeting)).then(({ res, main, who, login }) => {
      if (login) return this.retry(c, 0, signedOut(this));
      if (who && who !== account) return this.away();
      if (res.status === 404) return this.ended(true);
      if (!res.ok || !main) return this.retry(c, retryAfter(res));
      const panel = $$('[data-capture]', main).find((p) => p.dataset.captureId === this.capture);
      c.checked = (c.checked || 0) + 1;
      if (!panel) {
        // The capture has ended: the chunk goes again under the page's token, and is taken if it
        // was recorded before the stop, in time.
        this.ended(false);
        const token = $('input[name=csrf]', main);
        if (token) this.csrf = token.value;
        this.uploading = false;
        return this.pump();
      }
      this.raise(num(panel.dataset.nextSeq, 0));
      if (s === 409) {
        const was = c.seq;
        c.seq = this.take();
        c.kept = kept.put(this, c, was);
      } else if (s !== 401 && panel.dataset.csrf === this.csrf) {
        this.lost += c.ms;
        return this.done(c, error);
      }
      this.csrf = panel.dataset.csrf;
      this.uploading = false;
      this.pump();
    }, () => this.retry(c, 0));
  }

  // The capture has ended (or its meeting is gone), told by the server or another tab: a
  // microphone recording it here closes, and a page showing its panel shows the meeting as it is
  // now, or that it was deleted. Ended by a stop, what this tab recorded before it still goes to
  // the server, which keeps it (the chunk being recorded is cut here, and by the server at the
  // stop), and the tab then says that it holds nothing more; the meeting gone, nothing does. Not
  // after this tab's own stop, whose next page tells. A meeting gone after its stop takes with it
  // what is still on its way.
  ended(gone) {
    if (this.halted || this.gone || this.foreign || (this.over && !gone)) return;
    this.over = true;
    this.gone = gone;
    this.stopped = !gone;
    if (recorder && recorder.uploader === this) {
      if (gone) recorder.drop();
      else {
        recorder.halt();
        recorder.close();
      }
      recorder = null;
    }
    this.recording = false;
    const shown = this.panel();
    this.open = false;
    const end = () => {
      this.end();
      this.letGo();
    };
    if (gone) {
      recordedHere.drop(this.capture);
      if (shown) showGone();
      return end();
    }
    this.status();
    this.finish();
    if (!shown) return;
    const focus = document.activeElement;
    swapMain().then(() => {
      if (!focus.isConnected && document.activeElement === document.body) $('main').focus({ preventScroll: true });
      this.status();
      announce('A gravação foi parada em outra aba ou aparelho.');
    }, (err) => {
      if (err.status !== 404) return plug(shown, false);
      showGone();
      end();
    });
  }

  // What the server says of the capture when its meeting is not found: for this account, the
  // meeting is gone; for another account signed in on this browser, this tab waits for hers
  // (away); signed out, it waits.
  verify() {
    return page(meetingPath(this.meeting)).then(({ res, main, who, login }) => {
      if (login || this.over) return;
      if (who && who !== account) return this.away();
      if (res.status === 404) return this.ended(true);
      if (res.ok && main && !$$('[data-capture]', main).some((p) => p.dataset.captureId === this.capture)) this.ended(false);
    }, () => {});
  }

  // No chunk still here reaches the server: each is lost, and leaves the browser.
  end() {
    this.queue.forEach((c) => {
      this.lost += c.ms;
      kept.drop(this, c);
    });
    this.queue = [];
    if (this.xhr) this.xhr.abort();
    this.status();
  }

  panel() { return $$('[data-capture]').find((p) => p.dataset.captureId === this.capture); }

  // Resolves true once every chunk is taken; false, with chunks still waiting, once the notes are
  // stored (`saved` gives when) and 20 s have passed since the later of that, the call, the last
  // chunk taken, the last byte that moved and the end of the wait a busy server asked for: counted
  // from when the server answers again, not through its busy spells. `tick` runs at each look.
  drain(saved, tick) {
    const from = Date.now();
    if (this.wake) this.wake();
    return new Promise((done) => {
      const look = () => {
        tick();
        if (!this.queue.length) return done(true);
        if (this.foreign) return done(false);
        const at = saved();
        if (at && Date.now() - Math.max(from, at, this.taken, this.moving, this.busy) >= 20000) return done(false);
        setTimeout(look, 150);
      };
      look();
    });
  }
}

// The page's content once the meeting it shows is gone.
function showGone() {
  const had = $('main').contains(document.activeElement) || document.activeElement === document.body;
  const h = make('h1', { textContent: 'Esta reunião foi apagada.', tabIndex: -1 });
  $('main').replaceChildren(make('section', { className: 'narrow' }, h,
    make('p', {}, make('a', { className: 'btn', href: '/', textContent: 'Ir para as reuniões' }))));
  document.title = 'Reunião apagada · Tallyroom';
  if (had) h.focus({ preventScroll: true });
  announce('Esta reunião foi apagada.');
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
// go to the uploader of the panel it is attached to. A press is recorded from the moment it is
// made: what the microphone hears while its post is on its way is held (no chunk is cut from it),
// then kept or dropped by the server's answer (hold, keep, discard).
class Recorder {
  constructor(stream) {
    const Context = window.AudioContext || window.webkitAudioContext;
    this.stream = stream;
    this.ctx = new Context({ sampleRate: RATE });
    this.source = this.ctx.createMediaStreamSource(stream);
    this.proc = this.ctx.createScriptProcessor(4096, 1, 1);
    Object.assign(this, { active: false, held: false, placed: false, parts: [], collected: 0, level: 0, timer: null,
      offset: 0, seconds: 15, uploader: null });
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

  // The recorder sends to the panel's capture. Its first chunk begins where the server's count of
  // the capture stands (a recorder that began with the capture's start or resume has been placed
  // by its answer: its audio is the recording from there on); a queued or kept chunk may hold a
  // time that the server does not count yet: never reuse it.
  attach(panel) {
    const u = (this.uploader = uploaderFor(panel));
    u.recording = true;
    recordedHere.add(u);
    u.claim();
    this.offset = Math.max(this.offset, this.placed ? 0 : num(panel.dataset.nextOffset, 0), u.reach);
    this.placed = true;
    this.seconds = num(panel.dataset.chunkSeconds, 15);
    if (this.active) this.every();
    plug(panel, true);
    this.uploader.status();
  }

  // Collects from now on; with `held`, until the press's answer says whether it counts (keep).
  begin(held) {
    if (this.ctx.state === 'suspended') this.ctx.resume();
    this.active = true;
    this.held = !!held;
    this.every();
  }

  // A chunk ends every chunk length from now (the panel's, once attached), unless held.
  every() {
    clearInterval(this.timer);
    this.timer = setInterval(() => { if (!this.held) this.flush(); }, this.seconds * 1000);
  }

  // A pause pressed: the chunk so far ends here; what is heard while the pause is on its way is held.
  cut() {
    this.flush();
    this.held = true;
  }

  // The press was refused: what was held is part of the recording after all.
  keep() {
    this.held = false;
  }

  // The press was taken, and what was held is no part of the recording (it came after a pause), or
  // the recording is not (a refused start or resume).
  discard() {
    this.parts = [];
    this.collected = 0;
    this.held = false;
  }

  // The server's count of the recording where this recorder's audio goes on (a start or resume
  // taken): its next chunk begins there, or after what it has recorded already.
  place(ms) {
    this.offset = Math.max(this.offset, ms);
    this.placed = true;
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

  // Stops without a last chunk: what the microphone heard since the last one is no part of the
  // recording (it ended elsewhere).
  drop() {
    this.active = false;
    clearInterval(this.timer);
    this.parts = [];
    this.collected = 0;
    this.close();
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
    }).then((stream) => {
      // The recording begins with the microphone: what it hears while the start is on its way is
      // the recording's beginning if the server starts it, and dropped if it does not. Without an
      // audio graph the capture still starts, and the page shows the panel whose stop form ends it.
      try {
        recorder = new Recorder(stream);
        recorder.begin(true);
      } catch (err) {
        stopTracks(stream);
        recorder = null;
      }
      return postForm(form).catch((err) => {
        if (recorder) recorder.drop(); else stopTracks(stream);
        recorder = null;
        throw err;
      });
    }).then((view) => {
      built = true;
      if (recorder) {
        recorder.place(num(view.next_offset_ms, 0));
        recorder.keep();
      }
      return swapMain();
    }).then(() => {
      if (!recorder) return panelMessage(NO_AUDIO);
      if (!recorder.uploader) throw new Error(''); // the page came back without its recording panel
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
  const u = uploaderFor(panel);
  if (u.foreign) panel.classList.add('foreign');
  else if (recorder) recorder.attach(panel);
  else plug(panel, false);
  const btn = $('[data-reconnect]', panel);
  if (btn && canRecord()) btn.addEventListener('click', () => u.foreign || once(btn, () => reconnect(btn)));
  // The server says when the capture ended or the meeting went (a stop or a deletion elsewhere):
  // asked once a chunk's length, also while this tab sends nothing. A meeting not found may be
  // another account's answer: its page says whose.
  const every = Math.max(1, num(panel.dataset.chunkSeconds, 15)) * 1000;
  const tick = setInterval(() => {
    if (!panel.isConnected || u.over || u.foreign) return clearInterval(tick);
    if (Date.now() - u.taken < every) return; // a chunk just taken has said it
    reach(meetingPath(u.meeting) + '/status.json', {
      credentials: 'same-origin', headers: { Accept: 'application/json' },
    }).then((res) => {
      if (res.status === 404) return u.verify();
      return res.ok && res.json().then((d) => { if (d.status !== 'live') u.ended(false); });
    }).catch(() => {});
  }, every);
}

// The microphone again for the panel's capture. The capture is this tab's first: a tab of the
// browser that records it closes its microphone, and the chunks kept for it join the queue here;
// then the page is fetched again, so that the new recorder numbers its chunks and times them after
// everything the server and the browser hold by then.
function reconnect(btn) {
  const had = document.activeElement === btn;
  return microphone().then((stream) => {
    const shown = $('[data-capture]');
    const u = shown && uploaderFor(shown);
    // Recording again, she goes on with the recording: a stop she pressed before is not kept.
    if (u) u.forgetStop();
    return (u ? u.seize() : Promise.resolve()).then(() => swapMain().catch(() => {})).then(() => {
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
    });
  }, () => panelMessage('O microfone continua bloqueado. Você ainda pode parar a gravação.'));
}

// Whether her post was refused (401, 403, 404) because another account has signed in on this
// browser, which the meeting's page says: the uploader then acts for nobody (away). Never fails.
const refusedForAnother = (u, err) => ([401, 403, 404].includes(err.status) ? page(meetingPath(u.meeting)).then(
  ({ who }) => {
    if (!who || who === account) return false;
    u.away();
    return true;
  }, () => false) : Promise.resolve(false));

// Pause and resume, each from its press: a pause cuts the chunk at the press and holds what the
// microphone hears meanwhile, a resume collects from the press; the server's answer keeps or drops
// what was held. So a refused pause leaves the recording running, as the panel still says, with the
// refusal in the panel until the next press, and a resume records what the server counts from it:
// its first chunk begins where the server's count of the recording stands.
function bindPause(form) {
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    if (stopping) return;
    const panel = form.closest('[data-capture]');
    const u = panel && uploaderFor(panel);
    if (u && u.foreign) return;
    once(form, () => {
      const resume = /\/resume$/.test(form.getAttribute('action') || '');
      if (u && u.reason) {
        u.reason = '';
        u.status();
      }
      const r = recorder && u && recorder.uploader === u ? recorder : null;
      if (r && resume) r.begin(true);
      else if (r) r.cut();
      return postForm(form).then((view) => {
        if (r && resume) {
          r.place(num(view.next_offset_ms, 0));
          r.keep();
        } else if (r) {
          r.discard();
          r.halt();
        }
        return swapMain().then((was) => {
          // The focus stays on the button, which now says the opposite.
          const again = $('[data-pause]');
          if (again && document.activeElement === document.body && (was === document.body || form.contains(was)))
            again.focus({ preventScroll: true });
          announce(resume ? 'Gravação retomada.' : 'Gravação pausada.');
        });
      }, (err) => {
        if (r && resume) {
          r.discard();
          r.halt();
        } else if (r) r.keep();
        if (!u || !panel.isConnected) return panelMessage(err.message);
        return refusedForAnother(u, err).then((foreign) => {
          if (foreign) return;
          u.reason = err.message;
          u.status();
          announce(err.message);
        });
      });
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

const later = (ms) => new Promise((done) => setTimeout(done, ms));

// The stop: the microphone closes, the clock stands at the press, and the button counts the chunks
// on their way. The press is kept in the browser beside the audio (kept.stop), with the length
// this tab recorded until it when it records the capture, until the server takes the stop: a page
// closed, a crash or a lost link in the middle of it leaves it to her next page, which goes on with
// it (the meeting's page, here) or posts it once the chunks are sent (Uploader.settle). The stop
// is posted once the notes are stored and the capture's chunks (another tab's too, which lets the
// capture go) are taken, or the server, answering again, took none for 20 s; from the browser that
// recorded it with every chunk taken, it says so (the server then waits for no audio from
// elsewhere). Refused, its reason stays in the panel until the next press, and the stop is not
// kept: she decides again; unanswered, or refused for want of her session or its token, it stays
// kept and goes again. A tab left to another account acts for nobody: its press goes nowhere.
// While it is under way the pressed button keeps the focus (aria-disabled, not disabled), the
// shortcuts are off, leaving the page asks, and keys typed go to the notes (typeIntoNotes).
function bindStop(form) {
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    if (!stopping && !uploaderFor(form.closest('[data-capture]')).foreign) stopCapture(form, null);
  });
}

// The stop of the form's capture: pressed here (`before` null), or kept from a press on an earlier
// page (`before`, its record), which this page goes on with.
function stopCapture(form, before) {
  const btn = $('[data-stop]', form);
  const panel = form.closest('[data-capture]');
  const pause = $('[data-pause]', panel);
  const timer = $('[data-elapsed]', panel);
  const u = uploaderFor(panel);
  const label = Array.from(btn.childNodes);
  const say = (text) => { if (btn.textContent !== text) btn.textContent = text; };
  stopping = true;
  u.pressing = true;
  btn.setAttribute('aria-disabled', 'true');
  pause.disabled = true;
  u.reason = '';
  u.recording = false;
  // Where the recording ends: the length this tab recorded until the press, when it records.
  let at = before ? before.at : undefined;
  if (recorder) {
    recorder.halt();
    recorder.close();
    if (!before && recorder.uploader === u) at = Math.max(recorder.offset, u.reach);
  }
  kept.stop(u, at);
  const started = Date.parse(timer.dataset.started);
  if (timer.dataset.state === 'recording' && !timer.closest('.silent') && !isNaN(started))
    timer.textContent = clock(Date.now() - started - num(timer.dataset.pausedMs, 0));
  timer.dataset.state = 'stopping';
  shows(panel, 'Parando…', '■');
  if (before) {
    u.reason = STOP_GOES_ON;
    announce(STOP_GOES_ON);
  }
  u.status();
  // The notes as they stand now are saved meanwhile, however long the server is busy; keys
  // typed during the stop are saved after it.
  let saved = 0;
  const notes = flushNotes(null, true).then(() => { saved = Date.now(); });
  const tick = () => say(u.queue.length ? sending(u.queue.length) + '…' : saved ? 'Parando…' : 'Salvando as notas…');
  Promise.race([u.seize(), later(20000)]).then(() => u.drain(() => saved, tick)).then(() => notes).then(() => {
    if (u.foreign) throw Object.assign(new Error(ANOTHER_ACCOUNT), { status: 403 });
    say('Parando…');
    u.halted = true;
    const extra = { capture: u.capture };
    if (typeof at === 'number') extra.at = String(at);
    if (recordedHere.has(u.capture) && !u.queue.length) extra.sent = 'all';
    return postForm(form, extra);
  }).then((data) => {
    recorder = null;
    u.pressing = false;
    u.forgetStop();
    tabs.postMessage({ ended: u.capture });
    if (!u.queue.length) recordedHere.drop(u.capture);
    // What is still queued waits in the browser: the next page sends it, and the server keeps
    // what was recorded before the stop.
    if (u.queue.length) u.status('Alguns trechos ainda não chegaram; eles seguem deste navegador.');
    return lastNotes().then(() => {
      stopping = false;
      location.assign(data.redirect || location.pathname);
    });
  }, (err) => {
    // Given back to her: the microphone is closed, so the panel no longer says this tab records,
    // and shows why to the person who pressed stop (a phone keeps the button far below the
    // panel's text), whose focus the disabled button lost. The chunks still here go on.
    const back = (reason) => {
      stopping = false;
      u.pressing = false;
      btn.removeAttribute('aria-disabled');
      pause.disabled = false;
      btn.replaceChildren(...label);
      timer.dataset.state = panel.dataset.state;
      recorder = null;
      plug(panel, false);
      u.halted = false;
      if (reason === undefined) return;
      u.reason = reason;
      u.status();
      announce(reason);
      u.pump();
      if (typing(document.activeElement)) return;
      if (document.activeElement === document.body) btn.focus({ preventScroll: true });
      $$('[data-upload-state], [data-reconnect-note]').forEach(inView);
    };
    const keep = (reason) => {
      u.stopKept = { account: account, meeting: u.meeting, capture: u.capture, at: at };
      back(reason);
    };
    if (!err.status) {
      keep(err.message + STOP_KEPT);
      return u.stopLater(0);
    }
    return refusedForAnother(u, err).then((foreign) => {
      if (foreign || u.foreign) {
        // Pressed in a tab that acts for nobody: nothing of it is kept, and the panel offers
        // nothing (away), its reason standing.
        u.forgetStop();
        return back();
      }
      if (err.status === 401 || err.status === 403) {
        keep(err.status === 401 ? STOP_KEPT_SIGNED_OUT : err.message + STOP_KEPT);
        return u.stopChecked();
      }
      u.forgetStop();
      back(err.message);
    });
  });
}

// Polls the meeting's progress every 3 s: the page reloads (or, while notes are typed, its content
// is swapped) once the meeting's status changes or its regeneration ends. Meanwhile the progress
// panel writes the worker's words and the counts as they change (while audio recorded elsewhere
// still arrives, what has arrived; then what is transcribed) and speaks a change of its words
// once; the counts are never spoken, and the transcription's steps at most once every
// PROGRESS_SPOKEN_MS, so that no chunk arrived or transcribed is a sentence of its own.
const PROGRESS_SPOKEN_MS = 15000;
function bindPoll(el) {
  const detail = $('[data-detail]', el);
  const counts = $('[data-counts]', el);
  let transcribed = null;
  let stepSpoken = 0;
  const tick = setInterval(() => {
    if (!el.isConnected) return clearInterval(tick);
    fetch(el.dataset.poll, { credentials: 'same-origin', headers: { Accept: 'application/json' } })
      .then((res) => {
        // Not found: the meeting was deleted meanwhile (elsewhere), and the page says so; or another
        // account has signed in on this browser, and the page is left as it is.
        if (res.status === 404 && el.isConnected) {
          clearInterval(tick);
          const path = /^(\/meetings\/[^/]+)\//.exec(el.dataset.poll);
          page(path ? path[1] : el.dataset.poll).then(({ res: again, who, login }) => {
            if (!login && who === account && again.status === 404 && el.isConnected) showGone();
          }, () => {});
        }
        return res.ok ? res.json() : null;
      })
      .then((d) => {
        if (!d || !el.isConnected) return;
        if (d.status !== el.dataset.status || (el.dataset.regen === '1' && d.regenerating === 0)) {
          clearInterval(tick);
          // Someone typing in the notes keeps the text and the keys: the content is swapped.
          const area = $('main [data-autosave]');
          if (!area || (document.activeElement !== area && !unsavedNotes())) return location.reload();
          return swapMain().then(() => history.replaceState(history.state, '', own), () => location.reload());
        }
        const words = typeof d.detail === 'string' && d.detail.replace(/ Suas notas estão salvas\.$/, '');
        if (counts) {
          const text = words && words === el.dataset.arriving
            ? counted(d.total, 'trecho recebido até agora.', 'trechos recebidos até agora.')
            : d.transcribed + ' de ' + d.total + ' trechos transcritos.';
          if (counts.textContent !== text) counts.textContent = text;
        }
        const step = transcribed !== null && d.transcribed !== transcribed;
        transcribed = d.transcribed;
        if (!detail || !words || detail.textContent === words) return;
        detail.textContent = words;
        if (step && Date.now() - stepSpoken < PROGRESS_SPOKEN_MS) return;
        if (step) stepSpoken = Date.now();
        announce(words);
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

// The minute of the day where the first block still to come starts, among the day columns in
// sight of the grid (past the hours at its left); a block of today's column that ended before
// the current-time line is past. Nothing when none is in sight.
function firstToCome(grid, left, now) {
  const edge = grid.getBoundingClientRect();
  const line = now && now.getBoundingClientRect().top;
  let first = null;
  $$('.dcol', grid).forEach((col) => {
    const c = col.getBoundingClientRect();
    if (c.right <= edge.left + left + 1 || c.left >= edge.right - 1) return;
    $$('.ev', col).forEach((ev) => {
      const r = ev.getBoundingClientRect();
      if (line !== null && col.contains(now) && r.bottom <= line) return;
      const minute = ((r.top - c.top) / c.height) * 1440;
      if (first === null || minute < first) first = minute;
    });
  });
  return first;
}

// Opens the time grid on a whole hour: one hour before the current-time line, or 07:00. Where
// the week is wider than the screen (a phone), the grid scrolls both ways itself: it opens at
// today's column, with the days that fit after it, and at the hour of the first event still to
// come in them, if there is one.
function openGrid(scroll, now) {
  const grid = scroll.closest('.tgrid');
  const sideways = !!grid && grid.scrollWidth > grid.clientWidth + 1;
  const box = sideways ? grid : scroll;
  const h = scroll.scrollHeight / 24;
  let hour = Math.floor((now ? num(now.dataset.minute, 480) : 480) / 60) - 1;
  let top = 0; // where the hours begin in the scrolled box, and what stays above them
  let above = 0;
  const smooth = box.style.scrollBehavior;
  box.style.scrollBehavior = 'auto';
  if (sideways) {
    const gutter = $('.thead .gutter', grid);
    const left = gutter ? gutter.getBoundingClientRect().width : 0;
    const today = $('.dhead.today', grid);
    const edge = grid.getBoundingClientRect();
    if (today) box.scrollLeft += today.getBoundingClientRect().left - edge.left - grid.clientLeft - left;
    // The first event still to come, and the current-time line too when it is in sight.
    const first = firstToCome(grid, left, now);
    const nowInSight = !!now && !!today;
    if (first !== null) hour = nowInSight ? Math.min(hour, Math.floor(first / 60)) : Math.floor(first / 60);
    top = scroll.getBoundingClientRect().top - edge.top - grid.clientTop + grid.scrollTop;
    const head = $('.thead', grid);
    above = head ? head.getBoundingClientRect().height : 0;
  }
  // A whole hour at the top, also where the grid cannot scroll that far.
  const last = Math.floor((box.scrollHeight - box.clientHeight - top + above) / h);
  box.scrollTop = Math.max(0, top - above + Math.max(0, Math.min(hour, last)) * h);
  box.style.scrollBehavior = smooth;
}

// On a phone, the first tap on a block too small for its title shows the title whole (the
// style sheet's `peek`); the next tap opens it, and a tap elsewhere puts it back. A click of a
// mouse, a key or a screen reader opens it at once.
function bindPeek(cal) {
  const cut = (block) => {
    const t = $('.ev-t', block);
    return block.scrollHeight > block.clientHeight + 1 || (!!t && t.scrollHeight > t.clientHeight + 1);
  };
  cal.addEventListener('click', (e) => {
    const shown = $('.ev.peek', cal);
    const a = e.target.closest && e.target.closest('.ev a');
    const block = a && a.parentElement;
    if (shown && shown !== block) shown.classList.remove('peek');
    if (!block || e.pointerType !== 'touch' || block === shown || !cut(block)) return;
    e.preventDefault();
    block.classList.add('peek');
    // Grown, it may reach past the edge of the grid's sight (an evening block near its foot): the
    // grid scrolls just enough for the whole of it.
    block.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  });
}

function bindAgenda(cal) {
  const scroll = $('[data-cal-scroll]', cal);
  const now = $('[data-now]', cal);
  if (scroll) openGrid(scroll, now);
  bindPeek(cal);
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

// While a stop is under way, a key typed outside a field goes into the notes, at their caret, and
// they take the focus: typing on after the press loses nothing, and no key leaves the page. A
// space or Enter on a button stays the button's.
document.addEventListener('keydown', (e) => {
  const t = e.target;
  if (!stopping || e.metaKey || e.ctrlKey || e.altKey || e.key.length !== 1 || typing(t)) return;
  if (e.key === ' ' && t && t.tagName === 'BUTTON') return;
  const area = $('main [data-autosave]');
  if (!area || area.readOnly) return;
  e.preventDefault();
  area.focus();
  area.setRangeText(e.key, area.selectionStart, area.selectionEnd, 'end');
  area.dispatchEvent(new Event('input', { bubbles: true }));
});

// Leaving asks while this tab records (its chunk so far is cut and kept first), while its stop is
// under way, while a chunk that the browser could not keep waits for the server, or while the
// notes are unsaved.
window.addEventListener('beforeunload', (e) => {
  const active = recorder && recorder.active;
  if (active && !recorder.held) recorder.flush();
  const unkept = Array.from(uploaders.values()).some((u) => !u.halted && u.queue.some((c) => !c.safe));
  if (active || stopping || unkept || unsavedNotes()) {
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

// A confirmation set beside what it confirms fades after a while; the next post draws the page
// again without it.
const CONFIRMATION_MS = 10000;
function fadeLater(done) {
  setTimeout(() => {
    if (!done.isConnected) return;
    done.classList.add('fading');
    setTimeout(() => done.remove(), 700);
  }, CONFIRMATION_MS);
}

// A full-page post comes back at the part of the page it changed (the fragment of its answer):
// its confirmation, drawn atop the page, moves there (after the heading, or into the part), in
// view with it, is spoken, and fades like one made in place. A part that is gone (a task moved to
// another group) leaves it atop the page, which then stays at its top.
function landConfirmation() {
  const main = $('main');
  const done = $('main > .flash.ok');
  if (!done || !location.hash) return;
  let id = '';
  try { id = decodeURIComponent(location.hash.slice(1)); } catch (e) { /* not a fragment of ours */ }
  const target = id && document.getElementById(id);
  if (target && target !== main && main.contains(target)) {
    if (/^H[1-6]$/.test(target.tagName)) target.after(done);
    else if (target.tagName === 'DETAILS') target.before(done);
    else target.prepend(done);
    target.scrollIntoView({ block: 'start', behavior: 'instant' });
    inView(done);
  }
  announce(spoken(done));
  fadeLater(done);
}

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
    fadeLater(done);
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
  if (account && /\/logout$/.test(form.action)) {
    e.preventDefault();
    once(form, () => signOut(form, sub));
  } else if (recorder && form.method === 'post' && form.closest('main')) {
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
landConfirmation();

// The account's recording in this tab ends, for it signs out.
const signingOut = () => recorder && recorder.uploader && recorder.uploader.leave(LEAVING);
// The sign-out was declined: no panel says any longer that the account signs out.
const stayed = () => uploaders.forEach((u) => {
  if (u.reason !== LEAVING) return;
  u.reason = '';
  u.status();
});

// Resolves with 0 once none of the account's audio waits in the browser (kept, or held by this
// tab alone), or with how much does (ms) once 20 s have passed in which none went and the server,
// answering again, took nothing. `say` hears how many chunks wait, as that changes.
const sentOut = (say) => new Promise((done) => {
  let last = -1;
  let since = 0;
  const look = () => kept.mine().then((left) => {
    uploaders.forEach((u) => left.push(...u.queue.filter((c) => c.safe === false)));
    if (!left.length) return done(0);
    if (left.length !== last) say((last = left.length), (since = Date.now()));
    const moved = Math.max(since, ...Array.from(uploaders.values(), (u) => Math.max(u.taken, u.moving, u.busy)));
    if (Date.now() - moved >= 20000) return done(left.reduce((sum, c) => sum + c.ms, 0));
    setTimeout(look, 300);
  });
  look();
});

// Asks whether to sign out although `ms` of audio has not reached the server and would be dropped
// from the browser; resolves true to drop it.
function askToDrop(ms) {
  const stay = make('button', { className: 'btn', value: 'stay', textContent: 'Continuar conectado' });
  const dialog = make('dialog', { className: 'shortcuts' }, make('h2', { id: 'bye-h', textContent: 'Áudio não enviado' }),
    make('p', { id: 'bye-p', textContent: 'Ainda há ' + duration(ms) + ' de áudio gravado que não chegou ao servidor e está ' +
      'só neste navegador. Se você sair agora, esse áudio será apagado.' }),
    make('form', { method: 'dialog', className: 'row' },
      make('button', { className: 'btn stop', value: 'drop', textContent: 'Sair e apagar o áudio' }), ' ', stay));
  dialog.setAttribute('aria-labelledby', 'bye-h');
  dialog.setAttribute('aria-describedby', 'bye-p');
  document.body.append(dialog);
  return new Promise((done) => {
    dialog.addEventListener('close', () => {
      dialog.remove();
      done(dialog.returnValue === 'drop');
    });
    dialog.showModal();
    stay.focus();
  });
}

// "Sair": the notes are saved, the account's recordings in this browser end, and its audio that
// waits here is sent first (what no other tab sends, from here), the button saying so; what cannot
// go is dropped only at the person's word. Then the captures recorded in this browser stop on the
// server, and the account signs out. Declined, the panels no longer say that it signs out.
function signOut(form, sub) {
  const label = sub ? Array.from(sub.childNodes) : [];
  let said = false;
  const say = (text) => {
    if (sub) sub.textContent = text;
    if (!said) announce(text);
    said = true;
  };
  return flushNotes(() => say('Salvando as notas…')).then(() => {
    tabs.postMessage({ signout: account });
    signingOut();
    return kept.mine();
  }).then((chunks) => {
    chunks.forEach((c) => uploaderOf(c.meeting, c.capture, false).claim(false));
    return sentOut((n) => say(sending(n) + ' antes de sair…'));
  }).then((left) => (left ? askToDrop(left) : true)).then((go) => {
    if (sub) sub.replaceChildren(...label);
    if (!go) {
      tabs.postMessage({ stayed: account });
      stayed();
      return sub && sub.focus();
    }
    const csrf = ($('input[name=csrf]', form) || {}).value || '';
    return kept.forget().then(() => kept.stops()).then((pressed) => Promise.all([
      ...pressed.map((r) => stopSent(r.meeting, csrf, r).then(() => kept.unstop(r))),
      ...recordedHere.mine().filter((r) => !pressed.some((p) => p.capture === r.capture)).map((r) => stopSent(r.meeting, csrf)),
    ]).then(() => recordedHere.mine().forEach((r) => recordedHere.drop(r.capture)))).then(() => {
      leaving = form;
      form.requestSubmit(sub);
      leaving = null;
    });
  });
}

tabs.onmessage = ({ data }) => {
  const u = uploaders.get(data.take || data.ended);
  if (u && data.take) u.yieldTo();
  if (u && data.ended) u.ended(false);
  if (data.signout === account) signingOut();
  if (data.stayed === account) stayed();
  // A page of another account has opened in this browser: its session is the browser's now, and
  // this tab's recordings act for nobody. Hers again: what waits for her session goes.
  if (data.here && account) uploaders.forEach((w) => (data.here === account ? w.hurry() : w.away()));
};
// Each signed-in page says whose it is to the other tabs of the browser.
if (account) tabs.postMessage({ here: account });

// At every page the audio kept past its day goes. A signed-in page tells what went of its
// account's, and sends the account's chunks that no tab sends (the page of their meeting waits for
// the tab that does); an ended capture's are sent to learn which the server has.
kept.expire().then(() => {
  if (!account) return;
  kept.gone().then((list) => list.forEach((g) => flashErr('data-gone', g.meeting, lostText(g.ms) +
    ' Ele ficou neste navegador por mais de um dia e foi apagado. ',
  make('a', { href: '/meetings/' + encodeURIComponent(g.meeting), textContent: 'Ver a reunião' }))));
  const panel = $('[data-capture]');
  const path = /^\/meetings\/([^/]+)$/.exec(new URL(own, location.href).pathname);
  const meeting = panel ? panel.dataset.meeting : path && decodeURIComponent(path[1]);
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
  const of = (c) => {
    const u = uploaderOf(c.meeting, c.capture, false);
    if (!u.csrf) u.csrf = token ? token.value : '';
    return u;
  };
  return Promise.all([kept.mine(), kept.stops()]).then(([chunks, stops]) => {
    // A stop pressed on an earlier page that did not see it through: the page that shows its
    // capture goes on with it; any other posts it once the capture's chunks are sent (settle).
    stops.forEach((r) => {
      const form = panel && panel.dataset.captureId === r.capture && $('[data-stop-form]', panel);
      if (form && !stopping && !of(r).foreign) stopCapture(form, r);
      else of(r).claim(r.meeting === meeting);
    });
    chunks.forEach((c) => of(c).claim(c.meeting === meeting));
  });
});
