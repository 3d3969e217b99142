// Drives the npm tus-js-client against an upload server, as a user's client would.
//   node tus_client.js '<json options>'
// options: endpoint, file, chunkSize, metadata, headers, retryDelays, mode ("upload" or
// "terminate": abort with termination after the first chunk is stored).
// Prints one JSON line per event: {"event":"progress"|"chunk"|"retry"|"success"|"error"|"terminated", ...}.
'use strict';
const fs = require('fs');
const tus = require('tus-js-client');

const opts = JSON.parse(process.argv[2]);
const say = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const size = fs.statSync(opts.file).size;

const upload = new tus.Upload(fs.createReadStream(opts.file), {
  endpoint: opts.endpoint,
  uploadSize: size,
  chunkSize: opts.chunkSize,
  metadata: opts.metadata || {},
  headers: opts.headers || {},
  retryDelays: opts.retryDelays || [0, 200, 500],
  removeFingerprintOnSuccess: true,
  onShouldRetry: (err, attempt) => {
    say({ event: 'retry', attempt, message: String(err && err.message) });
    return true;
  },
  onChunkComplete: (chunk, accepted, total) => {
    say({ event: 'chunk', accepted, total });
    if (opts.mode === 'terminate' && accepted < total) {
      const url = upload.url;
      upload.abort(true).then(
        () => { say({ event: 'terminated', url }); process.exit(0); },
        (e) => { say({ event: 'error', message: String(e) }); process.exit(1); });
    }
  },
  onError: (err) => {
    say({ event: 'error', message: String(err) });
    process.exit(1);
  },
  onSuccess: () => {
    say({ event: 'success', url: upload.url, size });
    process.exit(0);
  },
});
upload.start();
