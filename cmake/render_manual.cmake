# Renders the manual page as plain text with CR LF line ends, for the
# Windows zip. Usage: cmake -DMANDOC=... -DINPUT=... -DOUTPUT=... -P render_manual.cmake
execute_process(COMMAND ${MANDOC} -T ascii ${INPUT} OUTPUT_VARIABLE text RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "mandoc could not render ${INPUT}")
endif()
# The terminal output marks bold and underline by overstriking; plain text
# keeps only the characters.
string(ASCII 8 backspace)
string(REGEX REPLACE ".${backspace}" "" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
