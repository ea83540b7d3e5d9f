#include "main/app_main.h"

int main(int argc, char** argv) { return ostrel::app_main(argc, argv); }
