#include "ui/shell/voltaro_app.h"

int main(int argc, char** argv) {
    return voltaro::runVoltaroApplication(argc, argv);
}
