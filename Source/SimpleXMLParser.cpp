#include "SimpleXMLParser.h"
