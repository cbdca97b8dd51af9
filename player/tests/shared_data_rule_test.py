#!/usr/bin/python3
"""The one rule of the tests that read the photos of ../shared/data, shown on folders of
this test's own (KV_SHARED_DATA points the test programs at them): without the folder,
each such test is skipped with the one reason; with the folder there, a photo that cannot
be read fails each test that reads it, and the failure names the photo.

usage: shared_data_rule_test.py PLAYER_FACES_TESTS PLAYER_MODELS_TESTS
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

REASON = "the photos in ../shared/data are not beside this checkout"

# Of each test program: the tests that are skipped without the folder, and those that
# read the photos only when the folder is there.
PROGRAMS = {
    "faces": ("FaceThread.*:BoothThread.*:FacePhotos.TwoPeopleAreTwoFaces", ""),
    "models": ("*.SeesTheHandOrTheFaceInThePhoto/*", "*.MatchesOpenCvAndGivesTheSameOutputsOnOneAndFourThreads/*"),
}
paths = {}


def photo_of(test):
    """The photo that a test reads."""
    if "palm_detection" in test or "hand_landmark" in test:
        return "hand.jpg"
    return "face_two_people.jpg" if "TwoPeople" in test else "face_obama480.jpg"


def run(program, cases, folder):
    """Runs the tests `cases` of `program` on `folder`: {test: (result, failure texts)}, and the output."""
    with tempfile.TemporaryDirectory(prefix="kv-shared-data-rule-") as out:
        report = os.path.join(out, "report.json")
        done = subprocess.run([paths[program], "--gtest_filter=" + cases, "--gtest_output=json:" + report],
                              env=dict(os.environ, KV_SHARED_DATA=folder), capture_output=True, text=True,
                              timeout=600, check=False)
        with open(report) as f:
            suites = json.load(f)["testsuites"]
    results = {"%s.%s" % (suite["name"], test["name"]): (test["result"], [x["failure"] for x in test.get("failures", [])])
               for suite in suites for test in suite["testsuite"]}
    return results, done.stdout


class SharedDataRule(unittest.TestCase):
    def test_without_the_folder_each_is_skipped_with_the_one_reason(self):
        with tempfile.TemporaryDirectory() as tmp:
            for program, (skipped, _) in PROGRAMS.items():
                results, output = run(program, skipped, os.path.join(tmp, "absent"))
                self.assertTrue(results, program)
                for test, (result, failures) in results.items():
                    self.assertEqual((result, failures), ("SKIPPED", []), test)
                self.assertEqual(output.count(REASON), len(results), program)

    def test_an_unreadable_photo_fails_each_test_that_reads_it_naming_it(self):
        with tempfile.TemporaryDirectory() as folder:
            os.makedirs(os.path.join(folder, "photos", "hand.jpg"))  # a folder in the photo's place
            with open(os.path.join(folder, "photos", "face_obama480.jpg"), "wb") as f:
                f.write(b"not a photo\n" * 100)
            # and face_two_people.jpg is missing
            for program, cases in PROGRAMS.items():
                results, _ = run(program, ":".join(c for c in cases if c), folder)
                self.assertTrue(results, program)
                for test, (result, failures) in results.items():
                    self.assertNotEqual(result, "SKIPPED", test)
                    photo = os.path.join(folder, "photos", photo_of(test))
                    self.assertTrue(any(photo in failure for failure in failures), "%s: %s" % (test, failures))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1])
    paths["faces"], paths["models"] = sys.argv[1:]
    unittest.main(argv=sys.argv[:1])
