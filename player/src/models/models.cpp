// The model files, put into the read-only data of the program by the assembler at build
// time (KV_MODELS_DIR names the folder), so that a build copies no bytes through the
// compiler.
#include "kv_player/models.h"

#define KV_EMBED(name, file)                                                        \
    __asm__(".section .rodata\n"                                                    \
            ".balign 64\n"                                                          \
            ".hidden kv_model_" #name "\n"                                          \
            ".hidden kv_model_" #name "_end\n"                                      \
            "kv_model_" #name ":\n"                                                 \
            ".incbin \"" KV_MODELS_DIR "/" file "\"\n"                              \
            "kv_model_" #name "_end:\n"                                             \
            ".previous\n");                                                         \
    extern "C" const std::uint8_t kv_model_##name[];                                \
    extern "C" const std::uint8_t kv_model_##name##_end[];                          \
    std::span<const std::uint8_t> kv_player::models::name() {                       \
        return {kv_model_##name, static_cast<std::size_t>(kv_model_##name##_end - kv_model_##name)}; \
    }

KV_EMBED(palm_detection_full, "palm_detection_full.onnx")
KV_EMBED(palm_detection_lite, "palm_detection_lite.onnx")
KV_EMBED(hand_landmark_full, "hand_landmark_full.onnx")
KV_EMBED(hand_landmark_lite, "hand_landmark_lite.onnx")
KV_EMBED(face_detection, "face_detection_short_range.onnx")
