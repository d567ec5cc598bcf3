#!/usr/bin/env node
// The phone app, played by the Firebase JS SDK (npm "firebase" in tests/node_modules): signs in
// as the user through the Auth emulator, talks straight to the Cloud Firestore emulator (never
// through the hub's fault proxy), and prints one JSON line per thing it sees:
//
//   {"kind":"ready","uid":U,"at":T}                      both listeners have their first snapshot
//   {"kind":"event","change":"added","id":ID,"index":N,"data":{...},"fromCache":false,"at":T}
//   {"kind":"liveJob","change":"modified","id":PRINTER,"data":{...},"at":T}
//   {"kind":"command","id":ID,"printerId":P,"action":A,"at":T}    a request document written
//   {"kind":"commandResult","id":ID,"status":"done","error":"","data":{...},"at":T}
//   {"kind":"error","where":W,"message":M,"at":T}
//
// T is the wall clock in Unix milliseconds (with a fraction) when the SDK handed it over; events
// are listened to ordered by their `createdAt`, as the app lists them. Timestamps in `data` are
// RFC 3339 texts. Requests come one a line on standard input:
//
//   pause PRINTER | resume PRINTER | stop PRINTER   opens the wake window (meta/hubwake) and
//                                                   writes a "hubcmd" request document
//   quit                                            ends (so does the end of standard input)
//
// With --input no it reads nothing and runs until SIGTERM (for a benchmark run in the background).
// With --limit N it listens to the newest N events only, as a list on the phone's screen does.
//
// Usage: node tools/phone_app.mjs --auth H:P --firestore H:P --project P --api-key K --email E
//        [--wake-seconds 120] [--input no] [--limit N]; the password comes in PHONE_APP_PASSWORD.
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
// The SDK lives with the other test tools; one module system for all of it, so firebase/app and
// firebase/firestore share one app registry.
const require = createRequire(join(root, "tests", "package.json"));
const { initializeApp } = require("firebase/app");
const { getAuth, connectAuthEmulator, signInWithEmailAndPassword } = require("firebase/auth");
const fs = require("firebase/firestore");

function args(argv) {
  const out = { "wake-seconds": "120", input: "yes" };
  for (let i = 0; i < argv.length; i += 2) {
    if (!argv[i].startsWith("--") || i + 1 >= argv.length) throw new Error("bad argument " + argv[i]);
    out[argv[i].slice(2)] = argv[i + 1];
  }
  for (const need of ["auth", "firestore", "project", "api-key", "email"]) {
    if (!out[need]) throw new Error("missing --" + need);
  }
  return out;
}

const nowMs = () => performance.timeOrigin + performance.now();

function say(line) {
  process.stdout.write(JSON.stringify({ ...line, at: nowMs() }) + "\n");
}

// A timestamp as RFC 3339 in UTC with the microseconds the database keeps.
function rfc3339(t) {
  const whole = new Date(t.seconds * 1000).toISOString().slice(0, 19);
  return whole + "." + String(Math.floor(t.nanoseconds / 1000)).padStart(6, "0") + "Z";
}

// Document data as plain JSON: timestamps as RFC 3339 texts, bytes as their length.
function plain(v) {
  if (v instanceof fs.Timestamp) return rfc3339(v);
  if (v instanceof fs.Bytes) return { bytes: v.toUint8Array().length };
  if (Array.isArray(v)) return v.map(plain);
  if (v && typeof v === "object") {
    const o = {};
    for (const [k, x] of Object.entries(v)) o[k] = plain(x);
    return o;
  }
  return v;
}

function hostPort(text) {
  const at = text.lastIndexOf(":");
  return [text.slice(0, at), Number(text.slice(at + 1))];
}

async function main() {
  const a = args(process.argv.slice(2));
  const password = process.env.PHONE_APP_PASSWORD || "";
  const app = initializeApp({ apiKey: a["api-key"], projectId: a.project, authDomain: a.project + ".firebaseapp.com" });
  const auth = getAuth(app);
  connectAuthEmulator(auth, "http://" + a.auth, { disableWarnings: true });
  const db = fs.getFirestore(app);
  const [fh, fp] = hostPort(a.firestore);
  fs.connectFirestoreEmulator(db, fh, fp);
  fs.setLogLevel("error");

  const cred = await signInWithEmailAndPassword(auth, a.email, password);
  const uid = cred.user.uid;
  const base = "users/" + uid;

  let first = 0;
  const firstSnapshot = () => {
    if (++first === 2) say({ kind: "ready", uid });
  };
  const listen = (kind, q) => {
    let seen = false;
    return fs.onSnapshot(
      q,
      (snap) => {
        for (const ch of snap.docChanges()) {
          say({ kind, change: ch.type, id: ch.doc.id, index: ch.newIndex, data: plain(ch.doc.data()),
                fromCache: snap.metadata.fromCache });
        }
        if (!seen) {
          seen = true;
          firstSnapshot();
        }
      },
      (err) => say({ kind: "error", where: kind, message: String(err && err.message) }),
    );
  };
  const stops = [
    listen("event", Number(a.limit) > 0 ? fs.query(fs.collection(db, base, "events"), fs.orderBy("createdAt"), fs.limitToLast(Number(a.limit)))
                            : fs.query(fs.collection(db, base, "events"), fs.orderBy("createdAt"))),
    listen("liveJob", fs.collection(db, base, "liveJobs")),
  ];

  async function command(action, printerId) {
    const wake = Number(a["wake-seconds"]);
    await fs.setDoc(fs.doc(db, base, "meta", "hubwake"), { until: fs.Timestamp.fromMillis(Date.now() + wake * 1000) });
    const ref = await fs.addDoc(fs.collection(db, base, "meta"), {
      kind: "hubcmd", status: "pending", printerId, action, createdAt: fs.Timestamp.now(),
    });
    say({ kind: "command", id: ref.id, printerId, action });
    const stop = fs.onSnapshot(ref, (snap) => {
      const d = snap.data();
      if (!d || d.status === "pending") return;
      say({ kind: "commandResult", id: ref.id, status: d.status, error: d.error || "", data: plain(d) });
      stop();
    }, (err) => say({ kind: "error", where: "command " + ref.id, message: String(err && err.message) }));
  }

  let ending = false;
  const end = async (code) => {
    if (ending) return;
    ending = true;
    for (const s of stops) s();
    await fs.terminate(db).catch(() => {});
    process.exit(code);
  };
  process.on("SIGTERM", () => void end(0));
  if (a.input === "no") return;
  const lines = createInterface({ input: process.stdin });
  lines.on("line", (line) => {
    const [verb, printerId] = line.trim().split(/\s+/);
    if (!verb) return;
    if (verb === "quit") return void end(0);
    if (["pause", "resume", "stop"].includes(verb) && printerId) {
      command(verb, printerId).catch((err) => say({ kind: "error", where: "command", message: String(err && err.message) }));
      return;
    }
    say({ kind: "error", where: "stdin", message: "unknown request: " + line.slice(0, 200) });
  });
  lines.on("close", () => void end(0));
}

main().catch((err) => {
  say({ kind: "error", where: "start", message: String(err && err.stack || err) });
  process.exit(1);
});
