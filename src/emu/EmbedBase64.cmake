# cmake -DINPUT=<file> -DOUTPUT=<header> -DSYMBOL=<name> -P EmbedBase64.cmake
# Writes a header holding the file's bytes as one Base64 line (standard alphabet).
execute_process(COMMAND base64 -w0 "${INPUT}" OUTPUT_VARIABLE encoded RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "base64 failed on ${INPUT}")
endif()
string(STRIP "${encoded}" encoded)
file(WRITE "${OUTPUT}" "#pragma once\n// Generated from ${INPUT}.\ninline constexpr const char ${SYMBOL}[] = \"${encoded}\";\n")
