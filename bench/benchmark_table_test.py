#!/usr/bin/python3
"""The table that closes `make bench`, made by scripts/run-benchmarks from what the
benchmark programs write: stand-in programs write Google Benchmark JSON as the real ones
do, with times chosen so that each ratio shows which way it points."""
import json
import os
import subprocess
import tempfile
import textwrap
import unittest
from pathlib import Path

SCRIPTS = Path(__file__).resolve().parent.parent / "scripts"
MODELS = ["palm_detection_full", "palm_detection_lite", "hand_landmark_full", "hand_landmark_lite",
          "face_detection_short_range"]


def benchmark(name, min_time, **counters):
    """One run as Google Benchmark writes it, its settings added to its name."""
    name += f"/min_time:{min_time:.3f}/manual_time"
    return {"name": name, "family_index": 0, "per_family_instance_index": 0, "run_name": name,
            "run_type": "iteration", "repetitions": 1, "repetition_index": 0, "threads": 1, "iterations": 10,
            "real_time": 1.0, "cpu_time": 1.0, "time_unit": "ms", **counters}


def inference():
    runs = []
    for busy in ("", "/busy"):
        for m in MODELS:
            for n in (1, 2, 4):
                # ONNX Runtime takes 3 ms on 1 thread and 1 ms on 2; OpenCV always 8 ms; ours 2 ms.
                runs.append(benchmark(f"{m}{busy}/threads:{n}", 2, engine_ms=2.0, ort_ms=3.0 if n == 1 else 1.0,
                                      opencv_ms=8.0, vs_ort=0.0, vs_opencv=0.0))
    runs.append({"name": "hand_landmark_lite/busy/2-threads-against-1/iterations:20/manual_time",
                 "run_type": "iteration", "engine_2_over_1": 0.9})
    return runs


def camera():
    return [benchmark("BM_ResampleCover720To480", 1, ours_us=400.0, libyuv_us=500.0, vs_libyuv=0.0),
            benchmark("BM_I420ToRgb640x480", 1, ours_us=600.0, libyuv_us=300.0, vs_libyuv=0.0),
            {"name": "BM_Memcpy640x480Rgb", "run_type": "iteration", "real_time": 20.0, "time_unit": "ns"}]


class BenchmarkTable(unittest.TestCase):
    def make_build(self, folder, programs):
        """A build folder whose benchmark programs print a line and write `programs[name]`."""
        (folder / "bench").mkdir()
        for name, runs in programs.items():
            program = folder / "bench" / name
            program.write_text(textwrap.dedent(f"""\
                #!/bin/sh
                echo "{name} ran"
                for a in "$@"; do
                  case "$a" in --benchmark_out=*) printf '%s' '{json.dumps({"context": {}, "benchmarks": runs})}' > "${{a#*=}}";; esac
                done
                """))
            os.chmod(program, 0o755)

    def test_ends_with_every_comparison_as_theirs_over_ours(self):
        with tempfile.TemporaryDirectory() as build:
            self.make_build(Path(build), {"bench_camera": camera(), "bench_inference": inference()})
            out = subprocess.run([SCRIPTS / "run-benchmarks", build], capture_output=True, text=True, check=True).stdout
        self.assertIn("bench_camera ran", out)
        table = out[out.index("== Beside other libraries"):].splitlines()
        rows = [" ".join(line.split()) for line in table[2:]]
        self.assertEqual([r for r in rows if r.startswith("ONNX Runtime")],
                         [line for m in MODELS for line in (f"ONNX Runtime {m}, 1 thread 2.000 ms 3.000 ms 1.50",
                                                            f"ONNX Runtime {m}, 2 threads 2.000 ms 1.000 ms 0.50")])
        self.assertEqual([r for r in rows if r.startswith("OpenCV")],
                         [f"OpenCV DNN {m}, 1 thread 2.000 ms 8.000 ms 4.00" for m in MODELS])
        self.assertEqual([r for r in rows if r.startswith("libyuv")],
                         ["libyuv resampling 1280 × 720 to 640 × 480 400.0 µs 500.0 µs 1.25",
                          "libyuv I420 to RGB, 640 × 480 600.0 µs 300.0 µs 0.50"])
        self.assertEqual(table[-1], "Idle settings window: not measured")
        self.assertEqual(len(rows), 10 + 5 + 2 + 1, "one table, and nothing after it")

    def test_what_did_not_run_is_not_measured_and_the_idle_share_is_the_median(self):
        with tempfile.TemporaryDirectory() as results:
            # The lines of scripts/measure-idle-window.
            (Path(results) / "idle-window.txt").write_text("".join(
                f"run {i}: idle 20 s: {share}% of one processor (WebKitWebProcess {share}%); "
                f"first 10 s: 1.2 s of processor time (kestrelvane-varnello 1.2 s)\n"
                for i, share in enumerate(["0.40", "1.90", "0.55"], 1)))
            out = subprocess.run([SCRIPTS / "benchmark-table", results], capture_output=True, text=True,
                                 check=True).stdout
        lines = out.splitlines()
        self.assertTrue(all(line.endswith("not measured") for line in lines[3:-1]), out)
        self.assertEqual(lines[-1], "Idle settings window: 0.55% of one processor (median of 3 runs of 20 s)")


if __name__ == "__main__":
    unittest.main()
