#include "cli/front/FrontProgram.h"

int main(int argc, char **argv)
{
    return kiv::front::runFrontProgram(argc, argv);
}
