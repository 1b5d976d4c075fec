// Decodes a LAZ file with laz-perf, an independent LAZ reader from npm, and
// writes its point records, one after the other, to the output file.
//   node laz_records.js INPUT.laz OUTPUT.bin
const fs = require('fs');
const { createLazPerf } = require('laz-perf');

(async () => {
    const [input, output] = process.argv.slice(2);
    const lazPerf = await createLazPerf();
    const data = fs.readFileSync(input);
    const file = lazPerf._malloc(data.length);
    lazPerf.HEAPU8.set(data, file);
    const reader = new lazPerf.LASZip();
    reader.open(file, data.length);
    const count = reader.getCount();
    const length = reader.getPointLength();
    const point = lazPerf._malloc(length);
    const records = Buffer.alloc(count * length);
    for (let i = 0; i < count; ++i) {
        reader.getPoint(point);
        records.set(lazPerf.HEAPU8.subarray(point, point + length), i * length);
    }
    fs.writeFileSync(output, records);
    reader.delete();
    lazPerf._free(point);
    lazPerf._free(file);
})().catch((e) => {
    console.error(String(e));
    process.exit(1);
});
