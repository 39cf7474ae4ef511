"""FITS loads of the image-handling library beside astropy, in one run on one machine:

  python3 bench/fits/fits_bench.py [--units N] [--rounds R] [--side S] [--json FILE]

Writes (with astropy, in a temporary folder) a file of N extensions of 2 x 2 images (4000: about 23 MB)
and an 8-bit RICE-compressed image of S x S pixels, then measures in alternating rounds:
  - every header: a new ImageHandling loads unit 5 and lists every unit's header, beside astropy opening
    the file and reading every header; target: at most twice astropy's time;
  - one unit: a new ImageHandling loads unit 5, beside astropy opening the file and reading unit 5's
    pixels; target: at most astropy's time plus 0.1 s;
  - the bytes a pixel of the 8-bit image costs in resident memory after LoadFile and at its peak
    (vyx-imagelibs-footprint). Ends with status 0 when both time targets hold."""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from astropy.io import fits

BIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "release", "bin")
UNIT = 5


def astropy_headers(path):
    start = time.perf_counter()
    with fits.open(path) as hdul:
        headers = [unit.header for unit in hdul]
    assert len(headers) > UNIT
    return time.perf_counter() - start


def astropy_unit(path):
    start = time.perf_counter()
    with fits.open(path) as hdul:
        data = np.array(hdul[UNIT].data)
    assert data.shape == (2, 2)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--units", type=int, default=4000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--side", type=int, default=8192)
    parser.add_argument("--json")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="vyx-fits-bench-") as folder:
        many = os.path.join(folder, f"many{args.units}.fits")
        units = [fits.PrimaryHDU()] + [fits.ImageHDU(np.full((2, 2), i, dtype=np.int16), name=f"U{i}")
                                       for i in range(1, args.units + 1)]
        fits.HDUList(units).writeto(many)
        pixels = os.path.join(folder, "bytes.fits")
        fits.HDUList([fits.PrimaryHDU(), fits.CompImageHDU(np.full((args.side, args.side), 3, dtype=np.uint8),
                                                           compression_type="RICE_1")]).writeto(pixels)

        ours = {"headers": [], "load": [], "bulk": []}
        theirs = {"headers": [], "load": []}
        for _ in range(args.rounds):
            theirs["headers"].append(astropy_headers(many))
            theirs["load"].append(astropy_unit(many))
            result = subprocess.run([os.path.join(BIN, "vyx-fits-bench"), many, str(UNIT), "1"], check=True,
                                    capture_output=True, text=True)
            for key, values in json.loads(result.stdout).items():
                ours[key] += values
        probe = subprocess.run([os.path.join(BIN, "vyx-imagelibs-footprint"), pixels, "1"], check=True,
                               capture_output=True, text=True).stdout.split()
        footprint = {"kept": float(probe[1]), "peak": float(probe[3])}
        size_mb = os.path.getsize(many) / 1e6

    median = {key: statistics.median(values) for key, values in ours.items()}
    reference = {key: statistics.median(values) for key, values in theirs.items()}
    headers_ok = median["headers"] <= 2 * reference["headers"]
    load_ok = median["load"] <= reference["load"] + 0.1
    load = os.getloadavg()[0]
    print(f"FITS, {args.units} extensions ({size_mb:.1f} MB), medians of {args.rounds} rounds, load {load:.1f}")
    print(f"  every header: ImageHandling {median['headers']:.3f} s, pipeline alone {median['bulk']:.3f} s; "
          f"astropy {reference['headers']:.3f} s; ratio {median['headers'] / reference['headers']:.2f} "
          f"(target <= 2): {'ok' if headers_ok else 'MISSED'}")
    print(f"  unit {UNIT}: ImageHandling {median['load']:.4f} s; astropy {reference['load']:.4f} s; "
          f"difference {median['load'] - reference['load']:+.4f} s (target <= +0.1 s): {'ok' if load_ok else 'MISSED'}")
    print(f"  8-bit image of {args.side} x {args.side}: {footprint['kept']:.2f} bytes a pixel kept, "
          f"{footprint['peak']:.2f} at the peak of the load (1 of them the pixel itself)")
    if args.json:
        with open(args.json, "w") as out:
            json.dump({"units": args.units, "load_average": load, "ours": ours, "astropy": theirs,
                       "footprint": footprint}, out, indent=1)
    return 0 if headers_ok and load_ok else 1


if __name__ == "__main__":
    sys.exit(main())
