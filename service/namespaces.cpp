// The runtime looks the namespace table up by its global name; it is defined here and only here.
#include "soapH.h"
#include "cserverSOAP.nsmap"
