// Checks docs/openapi.yaml two ways:
//  1. the file is a valid OpenAPI 3.1 description, and every schema in it
//     compiles under ajv's strict mode (JSON Schema 2020-12), and every
//     example of it matches its own schema;
//  2. a real gate (quorvanta-init + quorvanta-serve in a temporary
//     directory) answers every example request of the file, and a few raw
//     requests the HTTP layer refuses, with a documented status whose
//     response schema and headers the answer matches.
//
//   node check.mjs --serve path/to/quorvanta-serve --init path/to/quorvanta-init
//
// How an example request finds its answer: a response example of the same
// name gives the status to expect (and, for an error, the exact body);
// without one, the operation's only 2xx status. Extensions of a request
// example:
//   x-fresh-capability: true, or an object of request members
//       the body's capability is replaced by one the gate issues now (for
//       the example's request with those members replaced), and the body's
//       request takes the request_id and issued_at the gate answered, so
//       the capability is bound to it;
//   x-send-twice: true
//       the body is sent once before (that answer must be 2xx), and the
//       second answer is the one checked.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { isDeepStrictEqual, parseArgs } from 'node:util';

let Validator, Ajv2020, YAML;
try {
  ({ Validator } = await import('@seriousme/openapi-schema-validator'));
  ({ default: Ajv2020 } = await import('ajv/dist/2020.js'));
  ({ default: YAML } = await import('yaml'));
} catch (e) {
  console.error(`openapi-check: its node packages are missing (${e.message}); ` +
                'install them with scripts/setup.sh --tests');
  process.exit(1);
}

const here = path.dirname(fileURLToPath(import.meta.url));
const { values: args } = parseArgs({
  options: {
    serve: { type: 'string' },
    init: { type: 'string' },
    description: { type: 'string', default: path.join(here, '..', 'openapi.yaml') },
  },
});
if (!args.serve || !args.init) {
  console.error('usage: node check.mjs --serve QUORVANTA_SERVE --init QUORVANTA_INIT [--description FILE]');
  process.exit(2);
}

const failures = [];
let checks = 0;
function expect(ok, what) {
  checks += 1;
  if (!ok) failures.push(what);
  return ok;
}

// ---- A real gate -------------------------------------------------------------

// Started first, so that it comes up while the description is checked.

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-openapi-'));
let gate = null;
function cleanUp() {
  if (gate && gate.exitCode === null) gate.kill('SIGKILL');
  fs.rmSync(dir, { recursive: true, force: true });
}
process.on('exit', cleanUp);

execFileSync(args.init, ['--dir', dir], { stdio: ['ignore', 'ignore', 'inherit'] });
const port = await freePort();
const config = JSON.parse(fs.readFileSync(path.join(dir, 'config.json'), 'utf8'));
config.port = port;
fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify(config, null, 2) + '\n');

gate = spawn(args.serve, ['--dir', dir], { stdio: ['ignore', 'ignore', 'pipe'] });
let gateLog = '';
const listening = new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error(`gate did not start:\n${gateLog}`)), 30000);
  gate.stderr.on('data', (d) => {
    gateLog += d;
    if (gateLog.includes('Quorvanta gate listening on')) {
      clearTimeout(timer);
      resolve();
    }
  });
  gate.on('exit', (code) => {
    clearTimeout(timer);
    reject(new Error(`gate exited with ${code}:\n${gateLog}`));
  });
});
// Awaited once the description is checked; a failure to start is reported then.
listening.catch(() => {});

// ---- The description itself -------------------------------------------------

const text = fs.readFileSync(args.description, 'utf8');
const validator = new Validator();
const validity = await validator.validate(text);
if (!validity.valid) {
  console.error(`${args.description} is not a valid OpenAPI description:`);
  console.error(JSON.stringify(validity.errors, null, 2));
  process.exit(1);
}
expect(validator.version === '3.1', `OpenAPI version is ${validator.version}, not 3.1`);
const api = YAML.parse(text);

// Component schemas live under one $id so that every schema can be
// compiled on its own; local references are rewritten to point there.
const SCHEMAS_ID = 'urn:quorvanta:openapi:schemas';
function rebase(node) {
  if (Array.isArray(node)) return node.map(rebase);
  if (node === null || typeof node !== 'object') return node;
  const out = {};
  for (const [k, v] of Object.entries(node)) {
    if (k === '$ref' && typeof v === 'string' && v.startsWith('#/components/schemas/')) {
      out[k] = `${SCHEMAS_ID}#/$defs/${v.slice('#/components/schemas/'.length)}`;
    } else {
      out[k] = rebase(v);
    }
  }
  return out;
}
const ajv = new Ajv2020({ strict: true, allErrors: true, allowUnionTypes: true });
ajv.addSchema({ $id: SCHEMAS_ID, $defs: rebase(api.components.schemas) });
for (const name of Object.keys(api.components.schemas)) {
  try {
    ajv.getSchema(`${SCHEMAS_ID}#/$defs/${name}`);
  } catch (e) {
    expect(false, `schema ${name} does not compile: ${e.message}`);
  }
}
const compiled = new Map();
function compile(schema, where) {
  if (!compiled.has(schema)) {
    try {
      compiled.set(schema, ajv.compile(rebase(schema)));
    } catch (e) {
      expect(false, `${where}: schema does not compile: ${e.message}`);
      compiled.set(schema, null);
    }
  }
  return compiled.get(schema);
}
function matches(schema, value, where) {
  const validate = compile(schema, where);
  if (!validate) return false;
  return expect(validate(value), `${where}: ${ajv.errorsText(validate.errors, { separator: '; ' })}`);
}

// A "#/components/..." reference, followed.
function deref(node) {
  while (node && typeof node.$ref === 'string') {
    node = node.$ref.slice(2).split('/').reduce((n, part) => n?.[part.replaceAll('~1', '/').replaceAll('~0', '~')], api);
  }
  return node;
}

const METHODS = ['get', 'post', 'put', 'delete', 'patch', 'options', 'head', 'trace'];
const operations = [];
for (const [route, item] of Object.entries(api.paths)) {
  for (const method of METHODS) {
    if (item[method]) operations.push({ route, method, op: item[method] });
  }
}

// Every example matches the schema it illustrates.
for (const { route, method, op } of operations) {
  for (const [status, response] of Object.entries(op.responses)) {
    const r = deref(response);
    for (const [type, media] of Object.entries(r.content ?? {})) {
      for (const [name, example] of Object.entries(media.examples ?? {})) {
        matches(media.schema, deref(example).value,
                `${method.toUpperCase()} ${route} ${status} ${type} example ${name}`);
      }
    }
    for (const [name, header] of Object.entries(r.headers ?? {})) {
      compile(deref(header).schema, `${method.toUpperCase()} ${route} ${status} header ${name}`);
    }
  }
}

await listening;

// One request on its own connection, as raw bytes; the gate closes the
// connection after its answer.
function exchange(bytes) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    const chunks = [];
    socket.setTimeout(20000, () => socket.destroy(new Error('no answer within 20 s')));
    socket.on('data', (d) => chunks.push(d));
    socket.on('error', reject);
    socket.on('end', () => {
      const all = Buffer.concat(chunks);
      const split = all.indexOf('\r\n\r\n');
      if (split < 0) return reject(new Error(`not an HTTP answer: ${all}`));
      const [statusLine, ...lines] = all.subarray(0, split).toString('latin1').split('\r\n');
      const m = /^HTTP\/1\.0 (\d{3}) /.exec(statusLine);
      if (!m) return reject(new Error(`unexpected status line: ${statusLine}`));
      const headers = {};
      for (const line of lines) {
        const colon = line.indexOf(':');
        headers[line.slice(0, colon).toLowerCase()] = line.slice(colon + 1).trim();
      }
      resolve({ status: Number(m[1]), headers, body: all.subarray(split + 4).toString('utf8') });
    });
    socket.end(bytes);
  });
}

function request(method, target, { body, headers = {} } = {}) {
  let head = `${method} ${target} HTTP/1.0\r\n`;
  const payload = body === undefined ? null : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
  if (payload) {
    headers = { 'Content-Type': 'application/json', 'Content-Length': String(payload.length), ...headers };
  }
  for (const [name, value] of Object.entries(headers)) {
    for (const v of [value].flat()) head += `${name}: ${v}\r\n`;
  }
  return exchange(Buffer.concat([Buffer.from(head + '\r\n', 'latin1'), payload ?? Buffer.alloc(0)]));
}

// The answer against the documented response of its status: headers,
// media type, schema, and for an error with a same-named example, the
// example's exact body.
function checkAnswer(where, op, answer, { status, example, bodyless = false }) {
  // The gate names itself and the version this file describes.
  expect((answer.headers.server ?? '').startsWith(`QuorvantaGate/${api.info.version} `),
         `${where}: Server ${answer.headers.server} is not QuorvantaGate/${api.info.version}`);
  if (!expect(answer.status === status, `${where}: status ${answer.status}, expected ${status}: ${answer.body}`)) return;
  const documented = op.responses[String(status)];
  if (!expect(documented !== undefined, `${where}: status ${status} is not documented`)) return;
  const response = deref(documented);
  for (const [name, ref] of Object.entries(response.headers ?? {})) {
    const header = deref(ref);
    const value = answer.headers[name.toLowerCase()];
    if (value === undefined) {
      expect(!header.required, `${where}: header ${name} missing`);
    } else {
      matches(header.schema, value, `${where}: header ${name}`);
    }
  }
  const content = Object.entries(response.content ?? {});
  if (content.length === 0 || bodyless) {
    expect(answer.body === '', `${where}: a body where none is documented: ${answer.body}`);
    return;
  }
  const type = answer.headers['content-type'] ?? '';
  const entry = content.find(([key]) =>
    key.includes(';') ? key === type : key === type.split(';')[0].trim());
  if (!expect(entry !== undefined, `${where}: Content-Type ${type} is not documented`)) return;
  const [key, media] = entry;
  let body = answer.body;
  if (key.startsWith('application/json')) {
    try {
      body = JSON.parse(answer.body);
    } catch {
      expect(false, `${where}: not JSON: ${answer.body}`);
      return;
    }
  }
  matches(media.schema, body, `${where}: body`);
  const shown = media.examples?.[example];
  if (status >= 400 && shown) {
    expect(isDeepStrictEqual(body, deref(shown).value),
           `${where}: body ${answer.body} differs from the example ${JSON.stringify(deref(shown).value)}`);
  }
}

// The status an example request is answered with: from the response
// example of the same name, else the only 2xx status.
function statusFor(op, name) {
  const found = [];
  for (const [status, response] of Object.entries(op.responses)) {
    for (const media of Object.values(deref(response).content ?? {})) {
      if (media.examples && name in media.examples) found.push(Number(status));
    }
  }
  if (found.length === 1) return found[0];
  const ok = Object.keys(op.responses).filter((s) => s.startsWith('2'));
  return found.length === 0 && ok.length === 1 ? Number(ok[0]) : null;
}

const REQUEST_MEMBERS = ['agent', 'target', 'action', 'purpose', 'context'];
async function prepare(example) {
  const body = structuredClone(example.value);
  const fresh = example['x-fresh-capability'];
  if (fresh) {
    const ask = {};
    for (const m of REQUEST_MEMBERS) if (m in body.request) ask[m] = body.request[m];
    Object.assign(ask, fresh === true ? {} : fresh);
    const issued = await request('POST', '/authorize', { body: ask });
    const answer = JSON.parse(issued.body);
    if (!answer.capability) throw new Error(`no capability for ${JSON.stringify(ask)}: ${issued.body}`);
    body.capability = answer.capability;
    body.request = { ...body.request, request_id: answer.request.request_id, issued_at: answer.request.issued_at };
  }
  return body;
}

// Every example request of one operation, in order (an example sent twice
// needs its first answer before the second).
async function exercise({ route, method, op }) {
  const verb = method.toUpperCase();
  const media = op.requestBody?.content?.['application/json'];
  const queries = (op.parameters ?? []).filter((p) => p.in === 'query' && p.examples);
  const sent = [];
  for (const [name, ex] of Object.entries(media?.examples ?? {})) {
    const example = deref(ex);
    const where = `${verb} ${route} example ${name}`;
    const status = statusFor(op, name);
    if (!expect(status !== null, `${where}: no response (or several) documented for it`)) continue;
    if (status < 300) matches(media.schema, example.value, `${where}: request`);
    const body = await prepare(example);
    if (example['x-send-twice']) {
      const first = await request(verb, route, { body });
      expect(first.status < 300, `${where}: first sending answered ${first.status}: ${first.body}`);
    }
    sent.push([where, await request(verb, route, { body }), { status, example: name }]);
  }
  for (const parameter of queries) {
    for (const [name, ex] of Object.entries(parameter.examples)) {
      const target = `${route}?${parameter.name}=${encodeURIComponent(deref(ex).value)}`;
      sent.push([`${verb} ${target}`, await request(verb, target), { status: statusFor(op, name), example: name }]);
    }
  }
  if (sent.length === 0) {
    if (media) {
      expect(false, `${verb} ${route}: a request body without examples`);
      return;
    }
    sent.push([`${verb} ${route}`, await request(verb, route), { status: statusFor(op, '') }]);
  }
  for (const [where, answer, expected] of sent) checkAnswer(where, op, answer, expected);
}

try {
  // The operations at once: they share nothing the others' answers depend on.
  await Promise.all(operations.map(exercise));

  // Requests the HTTP layer or the body reader refuse, each against the
  // documented response and example of the operation it was sent to.
  const json = { 'Content-Type': 'application/json' };
  const raw = [
    ['post', '/authorize', 415, 'text-body', { body: '{}', headers: { 'Content-Type': 'text/plain' } }],
    ['post', '/authorize', 400, 'not-json', { body: '{"agent":' }],
    ['post', '/authorize', 400, 'no-length', { headers: json }],
    ['post', '/authorize', 400, 'no-length', { headers: { ...json, 'Content-Length': '2000001' } }],
    ['post', '/authorize', 400, 'no-length', { headers: { ...json, 'Transfer-Encoding': 'chunked' } }],
    ['post', '/authorize', 400, 'bad-length', { headers: { ...json, 'Content-Length': '1x' } }],
    ['post', '/authorize', 400, 'conflicting-lengths', { headers: { ...json, 'Content-Length': ['2', '3'] } }],
    ['post', '/authorize', 501, 'transfer-coding', { headers: { ...json, 'Transfer-Encoding': 'gzip' } }],
    ['get', '/health', 400, 'malformed', { target: '/he alth' }],
    ['get', '/health', 431, 'header-limit', { headers: { 'X-Filler': 'a'.repeat(70000) } }],
    ['get', '/health', 501, 'trace', { verb: 'TRACE' }],
    ['get', '/health', 501, null, { verb: 'HEAD', bodyless: true }],
    ['get', '/health', 200, null, { target: '/health?x=1' }],
    ['get', '/health', 404, 'no-route', { target: '/health/', response: 'NotFound' }],
    ['get', '/health', 404, 'no-route', { verb: 'PUT', target: '/run', response: 'NotFound' }],
    ['options', '/health', 204, null, { target: '/nowhere' }],
  ];
  await Promise.all(raw.map(async ([method, route, status, example, o]) => {
    const verb = o.verb ?? method.toUpperCase();
    const target = o.target ?? route;
    let op = api.paths[route][method];
    if (o.response) op = { responses: { [status]: api.components.responses[o.response] } };
    const answer = await request(verb, target, { body: o.body, headers: o.headers });
    checkAnswer(`${verb} ${target}${o.headers ? ' ' + JSON.stringify(o.headers).slice(0, 80) : ''}`,
                op, answer, { status, example, bodyless: o.bodyless });
  }));

  // While policy.json is broken, the routes that decide (and every 404)
  // answer its error; the enforcement routes keep working.
  const policyFile = path.join(dir, 'policy.json');
  const policy = fs.readFileSync(policyFile, 'utf8');
  const uid = '"uid": "urn:quorvanta:policy:delivery-door",';
  expect(policy.includes(uid), 'the initialiser\'s policy.json has another form');
  fs.writeFileSync(policyFile, policy.replace(uid, uid.slice(0, -1)));
  for (const [verb, target, op] of [['GET', '/health', api.paths['/health'].get],
                                    ['GET', '/nowhere', api.paths['/health'].get]]) {
    checkAnswer(`${verb} ${target} with a broken policy.json`, op, await request(verb, target),
                { status: 400, example: 'broken-policy' });
  }
  const kept = await request('GET', '/receipts');
  expect(kept.status === 200, `GET /receipts with a broken policy.json: ${kept.status} ${kept.body}`);
  fs.writeFileSync(policyFile, policy);
  checkAnswer('GET /health with policy.json mended', api.paths['/health'].get,
              await request('GET', '/health'), { status: 200 });

  // Every route the gate names is described.
  const health = JSON.parse((await request('GET', '/health')).body);
  for (const endpoint of Object.values(health.endpoints)) {
    const [verb, route] = endpoint.split(' ');
    expect(api.paths[route]?.[verb.toLowerCase()] !== undefined, `${endpoint} is not described`);
  }
} finally {
  gate.kill('SIGINT');
  await new Promise((resolve) => (gate.exitCode !== null ? resolve() : gate.on('exit', resolve)));
}
expect(gate.exitCode === 0, `the gate exited with ${gate.exitCode} on SIGINT:\n${gateLog}`);

if (failures.length > 0) {
  for (const f of failures) console.error(`FAIL ${f}`);
  console.error(`${failures.length} of ${checks} checks failed`);
  process.exit(1);
}
console.log(`${path.basename(args.description)}: valid OpenAPI ${validator.version}; ${checks} checks against a running gate passed`);
