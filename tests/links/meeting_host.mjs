// Differential check of domain::ical::web_host and meeting_host against Node's URL (the WHATWG
// URL Standard as browsers implement it) on the same links: hand-picked links and a fixed
// pseudo-random mix of schemes, user information, hosts, ports and paths.
//
// Usage: node meeting_host.mjs MEETING_HOST_DUMP [--shard I/N]
//
// With --shard I/N only the links whose place in the fixed list leaves the remainder I-1 when
// divided by N are checked, so N runs with I from 1 to N check every link exactly once.
import { spawnSync } from 'node:child_process';

// The services' hosts, restated here as a browser-side reference.
const EXACT = new Map([
  ['teams.live.com', 'Teams'], ['teams.microsoft.com', 'Teams'], ['teams.cloud.microsoft', 'Teams'],
  ['meet.google.com', 'Google Meet'], ['meet.jit.si', 'Jitsi'], ['chime.aws', 'Chime'], ['meet.goto.com', 'GoTo'],
]);
const DOMAINS = new Map([
  ['zoom.us', 'Zoom'], ['zoom.com', 'Zoom'], ['webex.com', 'Webex'], ['whereby.com', 'Whereby'],
  ['gotomeeting.com', 'GoTo'],
]);

// Links where Node's URL departs from the Standard; only the service is compared for them.
const KNOWN = new Map([
  ['https://a\u0645.example/',
   'a label that starts left-to-right and holds an Arabic letter breaks the bidi rule that the ' +
   'Standard\'s UTS #46 processing checks (CheckBidi); ICU refuses the host, Node keeps it'],
]);

function service(host) {
  if (EXACT.has(host)) return EXACT.get(host);
  for (const [domain, name] of DOMAINS) if (host === domain || host.endsWith('.' + domain)) return name;
  return null;
}

// [host, service] as a browser reads the link; nulls when there is no usable https host.
function reference(link) {
  let url;
  try {
    url = new URL(link);
  } catch {
    return [null, null];
  }
  if (url.protocol !== 'https:' || url.username !== '' || url.password !== '' || url.port !== '') return [null, null];
  const host = url.hostname;
  if (host.startsWith('[') || /^\d+\.\d+\.\d+\.\d+$/.test(host)) return [null, null];
  return [host, service(host.toLowerCase())];
}

const HAND = [
  'https://zoom.us/j/1', 'https://@zoom.us/j/1', 'https://:@zoom.us/', 'https://a@zoom.us/', 'https:zoom.us',
  'https:\\\\zoom.us', 'https://zoom.us\\@evil.example/', 'https://zoom.us@evil.example/',
  'https://teams.microsoft.com:443/l/{a}', 'https://ZOOM.us:0443/x', 'https://zoom%2eus/', 'https://zo{om.us/',
  'https://zoom.us./', 'https://xn--zoom.us/', ' https://zoom.us ', 'https://zo\nom.us/', 'https://zo\tom.us/',
  'https://zoom.us.0x1/', 'https://1.2.3.4/', 'https://0x7f.1/', 'https://[::1]/', 'https://[::1/', 'https:///',
  'https://zoom\u3002us/', 'https://zoom\uff0eus/', 'https://\uff5a\uff4f\uff4f\uff4d.us/', 'https://zo\u00adom.us/',
  'https://zoom\u200b.us/', 'https://\ufeffzoom.us/', 'https://b\u00fccher.example/', 'https://xn--bcher-kva.example/',
  'https://\u0645\u062b\u0627\u0644.example/', 'https://a\u0645.example/', 'https://zo%00om.us/', 'https://zo%zzom.us/',
  'https://zo%25om.us/', 'https://zo%C3%B6m.us/', 'https://zo%FFm.us/', 'https://a..zoom.us/', 'https://-zoom.us/',
  'https://ab--c.zoom.us/', 'https://xn--a.zoom.us/', 'https://xn--.zoom.us/', 'https://zoom.us:/', 'https://zoom.us:443:1/',
  'https://zoom.us:99999/', 'https://zoom.us:44a/', 'HTTPS://MEET.GOOGLE.COM/x', 'https://zo om.us/', 'https://zo^om.us/',
  'https://zo|om.us/', 'https://zo_om.us/', 'https://zo*om.us/', 'https://\u00e9.zoom.us/', 'https://x.meet.google.com/',
  'https://teams.microsoft.com\u3002/', 'https://meet.jit.si./', 'https://zoom.us?x', 'https://zoom.us#x',
  'https://zoom.us/a b/{c}\\d', 'https://zoom.us:443@x/', 'https://%40@zoom.us/', 'https://a@b@zoom.us/', '',
  'https://', 'https:', 'zoom.us', '//zoom.us/', 'https://\u0000zoom.us/', 'https://zoom.us\u0001/',
  'https://5./', 'https://zoom.5./', 'https://0x./', 'https://zoom.0x/', 'https://zoom.09/', 'https://zoom.1e/', 'https://./',
  'https://\u2488.example/', 'https://a\u200db.example/', 'https://\u0300a.example/', 'https://xn--zca.example/',
];

const PREFIXES = ['https://', 'HTTPS://', 'https:', 'https:/', 'https:\\\\', 'https:///', ' https://', 'http://',
                  'ftp://', 'https//', 'hTtPs://'];
const USERINFO = ['', '', '', '@', ':@', 'a@', ':p@', 'a:b@', 'a@b@', '%40@'];
const HOSTS = ['zoom.us', 'ZOOM.US', 'us02web.zoom.us', 'notzoom.us', 'zoom.us.', 'zoom%2eus', 'zo%6Fm.us',
               'meet.google.com', 'x.meet.google.com', 'teams.microsoft.com', 'teams.cloud.microsoft', 'teams.live.com',
               'meet.jit.si', 'chime.aws', 'app.chime.aws', 'meet.goto.com', 'global.gotomeeting.com', 'whereby.com',
               'acme.webex.com', 'xn--zoom.us', 'b\u00fccher.example', 'zoom\u3002us', '\uff5a\uff4f\uff4f\uff4d.us',
               '1.2.3.4', '0x7f.1', '[::1]', 'zo{om.us', 'zo_om.us', 'zo%00om.us', 'a..zoom.us', '-zoom.us',
               '\u0645\u062b\u0627\u0644.example', '', 'zoom.com', 'zoom.com.br'];
const PORTS = ['', '', '', ':', ':443', ':0443', ':8443', ':99999', ':44a'];
const RESTS = ['', '/', '/j/1', '\\x', '?q=1', '#f', '/j/{1}', '/a b', '/%zz', '/j/1?pwd=a@b'];

// A fixed pseudo-random sequence (mulberry32), so every run checks the same links.
function generator(seed) {
  return () => {
    seed |= 0;
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const random = generator(20240510);
const pick = (list) => list[Math.floor(random() * list.length)];
const links = [...HAND];
for (const host of HOSTS) for (const port of PORTS) links.push('https://' + host + port + '/x');
for (let i = 0; i < 4000; ++i) links.push(pick(PREFIXES) + pick(USERINFO) + pick(HOSTS) + pick(PORTS) + pick(RESTS));

const shardArgs = process.argv.slice(3);
const shardMatch = shardArgs.length === 2 && shardArgs[0] === '--shard' ? /^(\d+)\/(\d+)$/.exec(shardArgs[1]) : null;
const [index, count] = shardArgs.length === 0 ? [1, 1] : shardMatch ? [Number(shardMatch[1]), Number(shardMatch[2])] : [0, 0];
if (index < 1 || index > count) {
  console.error('usage: node meeting_host.mjs MEETING_HOST_DUMP [--shard I/N]');
  process.exit(2);
}
const mine = links.filter((_, k) => k % count === index - 1);

// No time limit of our own: CTest's limit for the test bounds the run.
const run = spawnSync(process.argv[2], [], { input: JSON.stringify(mine), maxBuffer: 64 << 20 });
if (run.error || run.status !== 0) {
  console.error('meeting_host_dump failed:', run.error ?? run.status, String(run.stderr));
  process.exit(1);
}
const ours = JSON.parse(String(run.stdout));
let differences = 0;
mine.forEach((link, i) => {
  const want = reference(link);
  const got = ours[i];
  if ((want[0] !== got[0] && !KNOWN.has(link)) || want[1] !== got[1]) {
    ++differences;
    if (differences <= 40) console.error(`${JSON.stringify(link)}: URL reads ${JSON.stringify(want)}, we read ${JSON.stringify(got)}`);
  }
});
console.log(`shard ${index}/${count}: ${mine.length} of ${links.length} links, ${differences} differences`);
process.exit(differences === 0 ? 0 : 1);
