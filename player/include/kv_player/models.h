// The ONNX models compiled into the program (made by tools/models/make_models.py from
// the TFLite models of the npm packages @mediapipe/hands and @mediapipe/face_detection,
// Apache-2.0). Each function gives the bytes of one file; nothing is read from disk.
//
// palm detection, full and lite: `input_1` [1,192,192,3] RGB in [0,1] ->
//   `Identity` [1,2016,18] box and keypoint regressors, `Identity_1` [1,2016,1] score logits.
// hand landmarks, full and lite: `input_1` [1,224,224,3] RGB in [0,1] ->
//   `Identity` [1,63] 21 x (x,y,z) in input pixels, `Identity_1` [1,1] presence and
//   `Identity_2` [1,1] handedness (probabilities; above 0.5 is a right hand),
//   `Identity_3` [1,63] world landmarks.
// face detection (short range): `input` [1,3,128,128] RGB in [-1,1] ->
//   `regressors` [1,896,16], `classificators` [1,896,1] score logits.
#pragma once

#include <cstdint>
#include <span>

namespace kv_player::models {

std::span<const std::uint8_t> palm_detection_full();
std::span<const std::uint8_t> palm_detection_lite();
std::span<const std::uint8_t> hand_landmark_full();
std::span<const std::uint8_t> hand_landmark_lite();
std::span<const std::uint8_t> face_detection();

}  // namespace kv_player::models
