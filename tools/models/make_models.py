#!/usr/bin/python3
"""Makes the five embedded ONNX models in player/models from the pinned npm packages.

  /usr/bin/python3 tools/models/make_models.py [--check] [--sources DIR] [--out DIR]
                                               [--reference DIR [--photos DIR]]

npm fetches @mediapipe/hands and @mediapipe/face_detection (Apache-2.0) into a temporary
folder, with a cache of its own in it (nothing is left in the home); the TFLite files are
taken from them (the two palm models are cut out of the packed asset file at the offsets
its loader script names), checked against the SHA-256 sums below, and converted. Without
--check the five .onnx files are written to --out (default: player/models). With --check
they are compared with the files there. --sources DIR takes the five .tflite files from
DIR instead of npm. --reference DIR also writes, for each model, a seeded random input and
(with --photos) an input made from a photo, with the outputs of the numpy interpreter of
the TFLite graph (tflite_reference.py), as raw float32 files NAME.{random,photo}.in.f32
and NAME.{random,photo}.outK.f32; the inputs are in the ONNX model's layout.

Exit status: 0 done (or the same files), 1 a failure or a difference, 77 when npm could
not fetch the packages in check mode (the caller counts it as skipped).
"""
import argparse
import hashlib
import io
import json
import os
import re
import subprocess
import sys
import tarfile
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tflite_to_onnx  # noqa: E402

SKIPPED = 77
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

HANDS = ("@mediapipe/hands", "0.4.1675469240")
FACE = ("@mediapipe/face_detection", "0.4.1657300184")
PACKED = "hands_solution_packed_assets.data"
PACKED_LOADER = "hands_solution_packed_assets_loader.js"

# name -> (package, file in the package or packed asset name, SHA-256 of the TFLite file)
SOURCES = {
    "palm_detection_full": (HANDS, "palm_detection_full.tflite",
                            "2f25e740121983f68ffc05f99991d524dc0ea812134f6316a26125816941ee85"),
    "palm_detection_lite": (HANDS, "palm_detection_lite.tflite",
                            "e9a4aaddf90dda56a87235303cf00e4c2d3fb28725f68fd88772997dac905c18"),
    "hand_landmark_full": (HANDS, "hand_landmark_full.tflite",
                           "8c026882c9ec059ce0f8e75266bee5a9a23c341a40e0000df755374d3d1b9b68"),
    "hand_landmark_lite": (HANDS, "hand_landmark_lite.tflite",
                           "d7fde8ac11f8ce03f8663775bfc323f4fc9f2a38062b4f4efa142874ef5b2a48"),
    "face_detection_short_range": (FACE, "face_detection_short_range.tflite",
                                   "3bc182eb9f33925d9e58b5c8d59308a760f4adea8f282370e428c51212c26633"),
}

# name -> photo used for the reference input, and the square (x, y, side) cut out of it
PHOTOS = {
    "palm_detection_full": ("hand.jpg", None),
    "palm_detection_lite": ("hand.jpg", None),
    "hand_landmark_full": ("hand.jpg", (0, 60, 300)),
    "hand_landmark_lite": ("hand.jpg", (0, 60, 300)),
    "face_detection_short_range": ("face_obama480.jpg", None),
}

# name -> converter settings
CONVERSIONS = {
    "palm_detection_full": dict(opset=13, ir=7),
    "palm_detection_lite": dict(opset=13, ir=7),
    "hand_landmark_full": dict(opset=13, ir=7),
    "hand_landmark_lite": dict(opset=13, ir=7),
    "face_detection_short_range": dict(input_layout="NCHW", opset=11, ir=6),
}


class FetchError(Exception):
    pass


def npm_pack(dest):
    """Fetches both packages as tarballs into `dest`; returns {package: tarball path}.
    npm's cache (and its log) go to a folder in `dest` too, never to the user's home."""
    specs = ["%s@%s" % p for p in (HANDS, FACE)]
    cache = os.path.join(dest, "npm-cache")
    try:
        r = subprocess.run(["npm", "pack", "--silent", "--json", "--cache", cache, *specs], cwd=dest,
                           capture_output=True, text=True, timeout=600, check=False)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise FetchError("npm pack: %s" % e) from e
    if r.returncode != 0:
        raise FetchError("npm pack failed: %s" % (npm_error(r.stdout) or r.stderr.strip()[-500:]))
    out = {}
    for entry in json.loads(r.stdout):
        out[entry["name"]] = os.path.join(dest, entry["filename"])
    for name, _ in (HANDS, FACE):
        if name not in out or not os.path.isfile(out[name]):
            raise FetchError("npm pack did not deliver %s" % name)
    return out


def npm_error(stdout):
    """The one-line summary of the error that `npm --json` writes on standard output, if any."""
    try:
        return str(json.loads(stdout)["error"]["summary"])[:500]
    except (ValueError, KeyError, TypeError):
        return ""


def read_members(tarball, names):
    """The named files of an npm tarball (under package/), read into memory."""
    found = {}
    with tarfile.open(tarball, "r:gz") as tar:
        for member in tar.getmembers():
            base = member.name[len("package/"):] if member.name.startswith("package/") else None
            if base in names and member.isfile():
                found[base] = tar.extractfile(member).read()
    missing = set(names) - set(found)
    if missing:
        raise ValueError("%s lacks %s" % (os.path.basename(tarball), ", ".join(sorted(missing))))
    return found


def packed_offsets(loader_js):
    """{file name: (start, end)} of the packed asset file, from its loader script."""
    pattern = re.compile(r'"filename":\s*"([^"]+)",\s*"start":\s*(\d+),\s*"end":\s*(\d+)')
    return {os.path.basename(m.group(1)): (int(m.group(2)), int(m.group(3)))
            for m in pattern.finditer(loader_js)}


def tflite_from_npm(workdir):
    tarballs = npm_pack(workdir)
    hands = read_members(tarballs[HANDS[0]], {PACKED, PACKED_LOADER, "hand_landmark_full.tflite",
                                              "hand_landmark_lite.tflite"})
    face = read_members(tarballs[FACE[0]], {"face_detection_short_range.tflite"})
    offsets = packed_offsets(hands[PACKED_LOADER].decode("utf-8", "replace"))
    out = {}
    for name, (package, file, _) in SOURCES.items():
        if package == FACE:
            out[name] = face[file]
        elif file in hands:
            out[name] = hands[file]
        else:
            if file not in offsets:
                raise ValueError("%s does not list %s" % (PACKED_LOADER, file))
            start, end = offsets[file]
            if not 0 <= start < end <= len(hands[PACKED]):
                raise ValueError("%s: offsets %d..%d outside the packed file" % (file, start, end))
            out[name] = hands[PACKED][start:end]
    return out


def tflite_from_dir(src):
    return {name: open(os.path.join(src, file), "rb").read() for name, (_, file, _) in SOURCES.items()}


def verified(sources):
    for name, (_, file, sha) in SOURCES.items():
        got = hashlib.sha256(sources[name]).hexdigest()
        if got != sha:
            raise ValueError("%s: SHA-256 %s, expected %s" % (file, got, sha))
    return sources


def convert_all(sources):
    return {name: tflite_to_onnx.convert(sources[name], **kw).SerializeToString()
            for name, kw in CONVERSIONS.items()}


def write_reference(sources, out, photos):
    """Reference inputs and outputs of the numpy TFLite interpreter (see the module help)."""
    import numpy as np
    import tflite_reference
    from tflite_reader import Model

    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(5)
    for name, kw in CONVERSIONS.items():
        m = Model(sources[name])
        shape = m.tensors[m.inputs[0]].shape  # NHWC
        nchw = kw.get("input_layout") == "NCHW"
        inputs = {"random": rng.random(shape, dtype=np.float32) * (2 if nchw else 1) - (1 if nchw else 0)}
        file, square = PHOTOS[name]
        photo = os.path.join(photos, file) if photos else None
        if photo and os.path.exists(photo):
            import cv2
            im = cv2.imread(photo)
            if square:
                x0, y0, side = square
                im = im[y0:y0 + side, x0:x0 + side]
            im = cv2.resize(im, (shape[2], shape[1]), interpolation=cv2.INTER_AREA)
            im = cv2.cvtColor(im, cv2.COLOR_BGR2RGB).astype(np.float32)[None]
            inputs["photo"] = im / 127.5 - 1 if nchw else im / 255.0
        for which, x in inputs.items():
            stem = os.path.join(out, "%s.%s" % (name, which))
            outputs = tflite_reference.run(m, x)
            np.ascontiguousarray(x.transpose(0, 3, 1, 2) if nchw else x, np.float32).tofile(stem + ".in.f32")
            for k, y in enumerate(outputs):
                np.ascontiguousarray(y, np.float32).tofile("%s.out%d.f32" % (stem, k))
        print("%s: reference outputs written" % name)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--check", action="store_true", help="compare with the committed files, write nothing")
    ap.add_argument("--sources", help="folder with the five .tflite files (no npm)")
    ap.add_argument("--out", default=os.path.join(ROOT, "player", "models"))
    ap.add_argument("--reference", help="also write reference inputs and outputs here")
    ap.add_argument("--photos", help="folder with hand.jpg and face_obama480.jpg for the reference")
    a = ap.parse_args(argv)

    with tempfile.TemporaryDirectory(prefix="kv-models-") as tmp:
        try:
            sources = tflite_from_dir(a.sources) if a.sources else tflite_from_npm(tmp)
        except FetchError as e:
            print("make_models: %s" % e, file=sys.stderr)
            return SKIPPED if a.check else 1
        models = convert_all(verified(sources))
        if a.reference:
            write_reference(sources, a.reference, a.photos)

    status = 0
    for name, data in models.items():
        path = os.path.join(a.out, name + ".onnx")
        if a.check:
            try:
                committed = open(path, "rb").read()
            except OSError as e:
                committed = None
                print("%s: %s" % (path, e.strerror))
            same = committed == data
            print("%s: %s" % (name, "same" if same else "DIFFERS (%d bytes made)" % len(data)))
            status |= 0 if same else 1
        else:
            os.makedirs(a.out, exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            print("%s: %d bytes" % (path, len(data)))
    return status


if __name__ == "__main__":
    sys.exit(main())
