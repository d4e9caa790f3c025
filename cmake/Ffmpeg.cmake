# Debian's ffmpeg is the shipped executable: a link named "ffmpeg" beside every built executable,
# which is where the runner looks for it.
find_program(VELMORA_SYSTEM_FFMPEG ffmpeg REQUIRED)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
file(CREATE_LINK ${VELMORA_SYSTEM_FFMPEG} ${CMAKE_BINARY_DIR}/bin/ffmpeg SYMBOLIC)
find_program(VELMORA_FFPROBE ffprobe REQUIRED)
