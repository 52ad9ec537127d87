// Static result areas; zero, that is empty text, when the library loads.
#include "host/results.h"

namespace scriptsock {

const char EMPTY_TEXT[1] = {'\0'};
char resultText[RESULT_TEXT_CAPACITY + 1];
char digestText[DIGEST_TEXT_SIZE];
char addressText[ADDRESS_TEXT_SIZE];
char tlsInfoText[TLS_INFO_CAPACITY + 1];

}  // namespace scriptsock
