#include "lib/http_client.h"
// (built by the pipeline work: libcurl)
