// Compiled with the include folders of the codec floor only: the include of
// the api floor must not be found.
#include "api/exports.h"
