# Copies the FFmpeg shared libraries into bin/LibAV under the names the
# loader opens (libavcodec.so.61 ...). Each already carries RPATH $ORIGIN.
set(TRIMWELD_LIBAV_DIR ${TRIMWELD_BIN_DIR}/LibAV)
file(GLOB _libav_links "${FFMPEG_ROOT}/lib/lib*.so.[0-9]*")
set(_staged "")
foreach(_link IN LISTS _libav_links)
  get_filename_component(_name "${_link}" NAME)
  # Only the soname links (one version number), not the fully versioned files.
  if(NOT _name MATCHES "^lib[a-z]+\\.so\\.[0-9]+$")
    continue()
  endif()
  file(REAL_PATH "${_link}" _real)
  add_custom_command(
    OUTPUT ${TRIMWELD_LIBAV_DIR}/${_name}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TRIMWELD_LIBAV_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_real} ${TRIMWELD_LIBAV_DIR}/${_name}
    DEPENDS ${_real}
    COMMENT "Staging ${_name}")
  list(APPEND _staged ${TRIMWELD_LIBAV_DIR}/${_name})
endforeach()
if(NOT _staged)
  message(FATAL_ERROR "No FFmpeg shared libraries in ${FFMPEG_ROOT}/lib")
endif()
add_custom_target(stage_libav ALL DEPENDS ${_staged})
