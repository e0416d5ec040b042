# Copies a text file with CR LF line ends, for the Windows zip.
# Usage: cmake -DINPUT=... -DOUTPUT=... -P crlf.cmake
file(READ ${INPUT} text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
