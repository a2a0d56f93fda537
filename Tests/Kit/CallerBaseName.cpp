// The module base name that assertion reports print, which a module's build normally supplies.
extern "C" {
#include <Base.h>
extern CONST CHAR8* gEfiCallerBaseName;
CONST CHAR8* gEfiCallerBaseName = "KitTests";
}
