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
const fields = (form, submitter) => new URLSearchParams(new FormData(form, submitter));

// Posts a form's fields asking for JSON; fails with the server's "error" text and the status.
function postForm(form, extra) {
  const body = fields(form);
  Object.keys(extra || {}).forEach((k) => body.set(k, extra[k]));
  return fetch(form.action, {
    method: 'POST', body: body, credentials: 'same-origin', headers: { Accept: 'application/json' },
  }).then((res) => jsonOf(res).then((data) => {
    if (!res.ok) throw Object.assign(new Error((data && data.error) || failed(res.status)), { status: res.status });
    return data || {};
  }));
}

// A page of the server, or the one that posting `body` answers, with its `main`.
const page = (url, body) => fetch(url, {
  method: body ? 'POST' : 'GET', body: body, credentials: 'same-origin', headers: { Accept: 'text/html' },
}).then((res) => res.text().then((html) => ({
  res: res, main: new DOMParser().parseFromString(html, 'text/html').querySelector('main'),
})));

// The page's own address. A page drawn around a refused form (its refusal atop `main`) answers the
// form's post: its history entry takes the page's own address, also where the path is the same
// (the login), so that a reload asks for the page and never sends the form again.
const canonical = $('link[rel=canonical]');
const own = canonical ? canonical.href : location.pathname;
if (canonical && ($('main > .flash.err') || new URL(own, location.href).pathname !== location.pathname)) {
  history.replaceState(history.state, '', own);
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
  announce(reason.textContent);
}

function bindPrint(btn) {
  btn.hidden = false;
  btn.addEventListener('click', () => window.print());
}

function bindAutosave(form) {
  const area = $('[data-autosave]', form);
  const revision = $('[data-revision]', form);
  const state = $('[data-save-state]', form);
  if (!area || !revision) return;
  let timer = null;
  let running = null; // the save in flight
  let dirty = false;
  let stored = !$('#form-error', form); // a form drawn around a refused save holds unsaved text
  let base = area.value; // the stored notes as this form knows them
  // The person's own text beside the notes of a save refused as stale: never saved.
  const mine = $('[data-copy-source]', form);
  const show = (text) => { if (state) state.textContent = text; };

  function save() {
    clearTimeout(timer);
    timer = null;
    if (!form.isConnected) return; // replaced by a refetch: the new form saves
    if (running) { dirty = true; return running; }
    dirty = false;
    const sent = area.value;
    show('Salvando…');
    running = postForm(form).then((data) => {
      if (data.revision !== undefined) revision.value = data.revision;
      base = sent;
      stored = area.value === sent;
      const d = new Date();
      show('Salvo às ' + two(d.getHours()) + ':' + two(d.getMinutes()));
    }, (err) => {
      if (navigator.onLine === false) {
        show('Sem conexão. O texto continua aqui; tento de novo em instantes.');
        timer = setTimeout(save, 5000);
      } else if (err.status === 409) {
        return stale(err);
      } else {
        show(err.message);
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
    return page(form.action, fields(form)).then(({ main }) => {
      const drawn = main && $('[data-autosave-form]', main);
      const theirs = drawn && $('[data-copy-source]', drawn);
      if (!theirs) return show(err.message);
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
    }, () => show(err.message));
  }

  // The field and its state stay in view while typed in (above a phone's recording controls).
  const reveal = () => state && state.scrollIntoView({ block: 'nearest' });
  area.addEventListener('focus', reveal);
  area.addEventListener('input', () => {
    clearTimeout(timer);
    stored = false;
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
  // Unsaved: edits not stored yet, or the person's own text while the notes do not hold it.
  form.unsaved = () => !stored || (!!mine && !!mine.value.trim() && !area.value.includes(mine.value.trim()));
}

// Saves the notes of the page now; resolves, never failing, once no save is in flight.
const saveNotes = () => {
  const form = $('main [data-autosave-form]');
  return Promise.resolve(form && form.saveNow && form.saveNow()).catch(() => {});
};
const unsavedNotes = () => $$('[data-autosave-form]').some((f) => f.unsaved && f.unsaved());

// Replaces `main` with the server's current view of this page, or with the page that posting
// `form` answers (a refusal drawn again comes with 409 or 422), keeping what is being typed in the
// notes, and a refused save of them as it stands.
function swapMain(form, submitter) {
  const area = $('main [data-autosave]');
  return saveNotes().then(() => page(form ? form.action : own, form && fields(form, submitter))).then(({ res, main: fresh }) => {
    if (!fresh || !(res.ok || res.status === 409 || res.status === 422)) throw new Error(failed(res.status));
    // What is in the notes now, typed during the fetch included, and where the caret is.
    const focused = area && document.activeElement === area;
    const caret = area && [area.selectionStart, area.selectionEnd];
    const said = area && $('[data-save-state]', area.form);
    const kept = area && $('#form-error', area.form) ? area.form : null;
    // The person's own text of a kept form keeps the focus and the caret.
    const now = document.activeElement;
    const held = kept && !focused && kept.contains(now) && now.matches('[data-copy-source]') && now;
    const heldCaret = held && [held.selectionStart, held.selectionEnd];
    $('main').replaceWith(document.adoptNode(fresh));
    let next = $('main [data-autosave]');
    if (kept && next) {
      next.form.replaceWith(kept);
      next = area;
    }
    bind(document);
    if (held) {
      held.focus();
      held.setSelectionRange(heldCaret[0], heldCaret[1]);
    }
    if (!next || !area) return;
    if (next.value !== area.value) {
      next.value = area.value;
      // Unsaved edits are saved from the new form; any other state (an error) is shown again.
      if (said && /^Alterações/.test(said.textContent)) next.dispatchEvent(new Event('input'));
      else if (said) $('[data-save-state]', next.form).textContent = said.textContent;
    }
    if (focused) {
      next.focus();
      next.setSelectionRange(caret[0], caret[1]);
    }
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

// One recording of this tab: the microphone, a 16 kHz audio graph, the chunks and their uploads.
class Recorder {
  constructor(stream) {
    const Context = window.AudioContext || window.webkitAudioContext;
    this.stream = stream;
    this.ctx = new Context({ sampleRate: RATE });
    this.source = this.ctx.createMediaStreamSource(stream);
    this.proc = this.ctx.createScriptProcessor(4096, 1, 1);
    Object.assign(this, {
      active: false, parts: [], collected: 0, level: 0, timer: null,
      seq: 0, offset: 0, seconds: 15, queue: [], uploading: false, received: 0,
    });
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
    const d = panel.dataset;
    this.meeting = d.meeting;
    this.capture = d.captureId;
    this.csrf = d.csrf;
    // A queued chunk may hold a number and time that the server does not count yet: never reuse them.
    this.seq = Math.max(this.seq, num(d.nextSeq, 0));
    this.offset = Math.max(this.offset, num(d.nextOffset, 0));
    this.seconds = num(d.chunkSeconds, 15);
    panel.classList.add('streaming');
    this.status();
  }

  begin() {
    if (this.ctx.state === 'suspended') this.ctx.resume();
    this.active = true;
    clearInterval(this.timer);
    this.timer = setInterval(() => this.flush(), this.seconds * 1000);
  }

  flush() {
    if (!this.collected) return;
    const all = new Float32Array(this.collected);
    let at = 0;
    this.parts.forEach((p) => { all.set(p, at); at += p.length; });
    this.parts = [];
    this.collected = 0;
    const offset = this.offset;
    this.offset += Math.round((all.length / RATE) * 1000);
    this.enqueue(wav(all), this.seq++, offset);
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
  }

  status(message) {
    const n = this.queue.length;
    let text = counted(this.received, 'trecho enviado', 'trechos enviados') + ' nesta aba' +
      (n ? ', ' + n + ' aguardando' : '') + '.';
    if (message) { text = message + ' ' + text; announce(message); }
    const el = $('[data-upload-state]');
    if (el) el.textContent = text;
  }

  enqueue(blob, seq, offset) {
    if (blob.size > MAX_CHUNK) return this.status('Um trecho passou de 2 MB e foi descartado.');
    this.queue.push({ blob: blob, seq: seq, offset: offset, tries: 0 });
    this.status();
    this.pump();
  }

  // Uploads the head of the queue, one request at a time, in order.
  pump() {
    const item = this.queue[0];
    if (this.uploading || !item) return;
    this.uploading = true;
    const url = '/meetings/' + encodeURIComponent(this.meeting) + '/capture/' +
      encodeURIComponent(this.capture) + '/chunks/' + item.seq;
    fetch(url, {
      method: 'PUT',
      body: item.blob,
      credentials: 'same-origin',
      headers: {
        'Content-Type': 'audio/wav', 'X-CSRF-Token': this.csrf,
        'X-Offset-Ms': String(item.offset), Accept: 'application/json',
      },
    }).then((res) => jsonOf(res).then((data) => ({ status: res.status, data: data })),
      () => ({ status: 0, data: null })
    ).then((r) => {
      if (r.status >= 200 && r.status < 300) {
        this.queue.shift();
        this.received++;
        this.status();
      } else if (REFUSED.indexOf(r.status) >= 0) {
        this.queue.shift();
        this.status((r.data && r.data.error) || 'Trecho recusado (HTTP ' + r.status + ').');
      } else {
        item.tries++;
        const waiting = counted(this.queue.length, 'trecho', 'trechos');
        this.status('Envio falhou. Tentando de novo (' + waiting + ' aguardando).');
        const delay = Math.min(30000, 1000 * Math.pow(2, Math.min(item.tries, 5)));
        setTimeout(() => { this.uploading = false; this.pump(); }, delay);
        return; // still busy: later chunks wait behind this one
      }
      this.uploading = false;
      this.pump();
    });
  }

  // Resolves true once every chunk is sent, false after 20 s with chunks still waiting.
  drain() {
    const until = Date.now() + 20000;
    return new Promise((done) => {
      const look = () => {
        if (!this.queue.length && !this.uploading) done(true);
        else if (Date.now() >= until) done(false);
        else setTimeout(look, 150);
      };
      look();
    });
  }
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
      if (!recorder.meeting) throw new Error(''); // the page came back without its recording panel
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
  if (recorder) return recorder.attach(panel);
  const btn = $('[data-reconnect]', panel);
  if (!btn || !canRecord()) return;
  btn.hidden = false;
  btn.addEventListener('click', () => {
    microphone().then((stream) => {
      const current = $('[data-capture]') || panel;
      btn.hidden = true;
      try { recorder = new Recorder(stream); } catch (err) { stopTracks(stream); return panelMessage(NO_AUDIO); }
      recorder.attach(current);
      if (current.dataset.state === 'recording') recorder.begin();
      announce('Microfone reconectado.');
    }, () => panelMessage('O microfone continua bloqueado. Você ainda pode parar a gravação.'));
  });
}

function bindPause(form) {
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const resume = /\/resume$/.test(form.getAttribute('action') || '');
    if (!resume && recorder) recorder.halt();
    postForm(form).then(() => swapMain().then(() => {
      if (resume && recorder) recorder.begin();
      announce(resume ? 'Gravação retomada.' : 'Gravação pausada.');
    }), (err) => panelMessage(err.message));
  });
}

function bindStop(form) {
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const btn = $('[data-stop]', form);
    if (btn) { btn.disabled = true; btn.textContent = 'Enviando o último trecho…'; }
    const r = recorder;
    let drained = Promise.resolve(true);
    if (r) { r.halt(); drained = r.drain(); }
    // The last words of the notes go first: the page is left right after.
    Promise.all([drained, saveNotes()]).then(([all]) => {
      if (r) {
        r.close();
        if (!all) r.status('Alguns trechos não chegaram. A transcrição segue com o que chegou.');
      }
      return postForm(form);
    }).then((data) => {
      recorder = null;
      location.assign(data.redirect || location.pathname);
    }, (err) => {
      if (btn) { btn.disabled = false; btn.textContent = 'Parar e transcrever'; }
      panelMessage(err.message);
    });
  });
}

// Loads the page again for its new state, without the flash of its first load (?ok=stopped).
function reloadFresh() {
  const url = new URL(location.href);
  if (!url.searchParams.has('ok')) return location.reload();
  url.searchParams.delete('ok');
  location.replace(url.href);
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
          if (!area || (document.activeElement !== area && !unsavedNotes())) return reloadFresh();
          swapMain().then(() => history.replaceState(history.state, '', own), reloadFresh);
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
    if (el.dataset.state !== 'recording') return;
    const started = Date.parse(el.dataset.started);
    if (isNaN(started)) return;
    el.textContent = clock(Date.now() - started - num(el.dataset.pausedMs, 0));
  });
}, 1000);

window.addEventListener('beforeunload', (e) => {
  if ((recorder && (recorder.active || recorder.queue.length)) || unsavedNotes()) {
    e.preventDefault();
    e.returnValue = '';
  }
});

// Posts a form without leaving the page (this tab records) and tells the outcome where the person
// is. A refusal is drawn beside its field (bindReason). A success is spoken (over any earlier
// refusal), its text moves beside the form it confirms (after it, or after its panel's heading when
// the form is gone) and the focus goes where the page's own post lands: the panel's heading, or
// the first field of a form in a disclosure, which stays open.
function postInPlace(form, submitter) {
  const action = form.getAttribute('action');
  const panel = form.closest('section[aria-labelledby]');
  const headingId = panel && panel.getAttribute('aria-labelledby');
  const opened = !!form.closest('details[open]');
  return swapMain(form, submitter).then(() => {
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
    if (target) target.focus({ preventScroll: true });
    [target, done].forEach((el) => el && el.scrollIntoView({ block: 'nearest', behavior: 'instant' }));
    announce(done.lastChild.textContent.trim()); // the text after the glyph
  });
}

// A form that leaves the page saves the notes first (notes still unsaved then make the browser
// ask); while this tab records, the page's forms are posted without leaving it, as pause is.
let leaving = null;
document.addEventListener('submit', (e) => {
  const form = e.target;
  if (e.defaultPrevented || form === leaving || form.method === 'dialog') return;
  if (recorder && form.method === 'post' && form.closest('main')) {
    e.preventDefault();
    postInPlace(form, e.submitter).catch((err) => panelMessage(err.message));
  } else if (unsavedNotes()) {
    e.preventDefault();
    saveNotes().then(() => {
      leaving = form;
      form.requestSubmit(e.submitter);
      leaving = null;
    });
  }
});

bind(document);
