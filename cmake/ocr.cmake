# The OCR engine's build inputs: OpenCV core/imgproc for the image work, and
# the ONNX Runtime C API header. The runtime library itself is loaded when the
# engine is first needed, so the program builds and starts without it.
find_package(OpenCV REQUIRED COMPONENTS core imgproc)
target_link_libraries(tarvelo_core PUBLIC opencv_core opencv_imgproc)
target_include_directories(tarvelo_core SYSTEM PUBLIC ${OpenCV_INCLUDE_DIRS})

# scripts/fetch-models (run by scripts/setup) unpacks the runtime here.
set(TARVELO_ORT_INCLUDE_DIR "${CMAKE_SOURCE_DIR}/models/onnxruntime/include"
    CACHE PATH "Folder holding onnxruntime_c_api.h")
if(EXISTS "${TARVELO_ORT_INCLUDE_DIR}/onnxruntime_c_api.h")
  target_include_directories(tarvelo_core SYSTEM PRIVATE "${TARVELO_ORT_INCLUDE_DIR}")
  target_compile_definitions(tarvelo_core PRIVATE TARVELO_HAVE_ORT_HEADER=1)
else()
  message(WARNING "onnxruntime_c_api.h not found in ${TARVELO_ORT_INCLUDE_DIR}: "
                  "run scripts/fetch-models. The OCR engine is built as not installed.")
endif()
