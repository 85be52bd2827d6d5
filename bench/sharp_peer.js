// Plain sharp batch resizer, used as a reference point in the benchmarks:
// what a web developer would write to do this program's job with sharp.
//
// usage: node sharp_peer.js [--no-fast-shrink] [--files-at-once N] <imgs_dir> <out_dir> <width>
//
// Every .jpg/.jpeg/.png under <imgs_dir> (any depth): upright (EXIF
// orientation), resized to <width> wide, PNGs laid on white, written as
// <out_dir>/<relative folder>/<stem>.jpg at quality 100 without chroma
// subsampling; as many files at once as there are cores (os.cpus(), the
// machine's, whatever the affinity), or N with --files-at-once. With
// UV_THREADPOOL_SIZE at its default of 4, libuv runs 4 of them at a time
// however many are started. --no-fast-shrink
// sets fastShrinkOnLoad: false (no JPEG shrink-on-load beyond what keeps the
// quality). Run with NODE_PATH pointing at the node_modules that hold sharp.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const sharp = require('sharp');

function pictures(dir) {
    const found = [];
    for (const entry of fs.readdirSync(dir, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1))) {
        const full = path.join(dir, entry.name);
        if (entry.isDirectory())
            found.push(...pictures(full));
        else if (/\.(jpe?g|png)$/i.test(entry.name))
            found.push(full);
    }
    return found;
}

async function main() {
    const args = process.argv.slice(2);
    let fastShrinkOnLoad = true;
    let atOnce = os.cpus().length;
    for (;;) {
        if (args[0] === '--no-fast-shrink') {
            fastShrinkOnLoad = false;
            args.shift();
        } else if (args[0] === '--files-at-once' && args.length > 1) {
            atOnce = parseInt(args[1], 10);
            args.splice(0, 2);
        } else {
            break;
        }
    }
    if (args.length !== 3) {
        console.error('usage: node sharp_peer.js [--no-fast-shrink] [--files-at-once N] <imgs_dir> <out_dir> <width>');
        process.exit(2);
    }
    const [imgs, out, widthText] = args;
    const width = parseInt(widthText, 10);
    const files = pictures(imgs);
    let next = 0;
    async function worker() {
        while (next < files.length) {
            const file = files[next++];
            const rel = path.relative(imgs, file);
            const dest = path.join(out, path.dirname(rel), path.parse(rel).name + '.jpg');
            await fs.promises.mkdir(path.dirname(dest), { recursive: true });
            let image = sharp(file).rotate().resize({ width, fastShrinkOnLoad });
            if (/\.png$/i.test(file))
                image = image.flatten({ background: '#ffffff' });
            await image.jpeg({ quality: 100, chromaSubsampling: '4:4:4' }).toFile(dest);
        }
    }
    await Promise.all(Array.from({ length: atOnce }, worker));
    console.log(`sharp_peer: files=${files.length} sharp=${sharp.versions.sharp} ` +
                `libvips=${sharp.versions.vips} fastShrinkOnLoad=${fastShrinkOnLoad}`);
}

main().catch((error) => {
    console.error(`sharp_peer: ${error.message}`);
    process.exit(1);
});
