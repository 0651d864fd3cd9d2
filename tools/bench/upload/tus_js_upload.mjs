// Reference uploader: tus-js-client sends one file to an upload address with the same piece size
// as our client, then prints one JSON line with its time and peak memory.
//
//   node tus_js_upload.mjs <file> <address JSON> <title> <piece bytes>

import { createReadStream, statSync } from 'node:fs';
import { performance } from 'node:perf_hooks';
import { Upload } from 'tus-js-client';

const [file, addressJson, title, pieceText] = process.argv.slice(2);
if (!file || !addressJson || !title || !pieceText) {
  console.error('usage: node tus_js_upload.mjs <file> <address JSON> <title> <piece bytes>');
  process.exit(2);
}
const address = JSON.parse(addressJson);
const size = statSync(file).size;

const started = performance.now();
await new Promise((resolve, reject) => {
  const upload = new Upload(createReadStream(file), {
    endpoint: address.uploadUrl,
    uploadSize: size,
    chunkSize: Number(pieceText),
    metadata: { filetype: 'video/mp4', title },
    headers: {
      AuthorizationSignature: address.signature,
      AuthorizationExpire: String(address.expirationTimestamp),
      VideoId: address.videoId,
      LibraryId: address.libraryId,
    },
    retryDelays: null,
    storeFingerprintForResuming: false,
    onError: reject,
    onSuccess: resolve,
  });
  upload.start();
});
const seconds = (performance.now() - started) / 1000;
console.log(JSON.stringify({ client: 'tus-js-client', bytes: size, seconds, peakRssKiB: process.resourceUsage().maxRSS }));
