// Prints, as JSON, what an OME-Zarr reader that is not this project's own
// code makes of a store: each level's axes, scale, translation and units,
// and the first values of level 0.
import { fromNgffZarr } from "@fideus-labs/ngff-zarr";
import * as zarr from "zarrita";

const path = process.argv[2];
const ms = await fromNgffZarr(path);
const images = ms.images.map((im) => ({
  dims: im.dims, scale: im.scale, translation: im.translation, units: im.axesUnits,
  shape: im.data.shape,
}));
const first = await zarr.get(ms.images[0].data, [0, 0, null]);
console.log(JSON.stringify({ images, first_row: Array.from(first.data).map(Number) }));
