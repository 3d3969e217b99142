// Uploads one file with tus-js-client (a client from outside the server's code) and prints the
// outcome as one JSON line: {"ok": true, "url": ...} or {"ok": false, "status": ..., "body": ...}.
//
//   node tus_client.js <endpoint> <bearer token> <file> <metadata as JSON> [chunk size]
const fs = require("fs");
const tus = require("tus-js-client");

const [endpoint, token, file, metaJson, chunk] = process.argv.slice(2);
const data = fs.readFileSync(file);
const upload = new tus.Upload(data, {
  endpoint,
  metadata: JSON.parse(metaJson),
  headers: { Authorization: "Bearer " + token },
  chunkSize: chunk ? Number(chunk) : Infinity,
  retryDelays: [],
  removeFingerprintOnSuccess: true,
  onError(err) {
    const res = err.originalResponse;
    console.log(JSON.stringify({ ok: false, status: res ? res.getStatus() : 0, body: res ? res.getBody() : String(err) }));
    process.exit(0);
  },
  onSuccess() {
    console.log(JSON.stringify({ ok: true, url: upload.url }));
    process.exit(0);
  },
});
upload.start();
