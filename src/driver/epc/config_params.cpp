// The parameter file "config.txt" of the camera's folder: eight positional lines, no keys; of each
// line only the text up to the first blank counts.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "driver/epc/adapter/adapter.h"
#include "driver/epc/calibration.h"
#include "driver/epc/config.h"
#include "driver/epc/corrections.h"
#include "driver/epc/files.h"
#include "driver/epc/pipeline.h"
#include "rk_log.h"

namespace epc {

namespace {
const char kConfigFile[] = "config.txt";
// Only a line's first word counts; the rest of a longer line is skipped, not held in memory.
constexpr size_t kMaxLine = 4096;

// The setters keep the value in force for a word they cannot use; say so.
void keepIfUnusable(bool usable, int line, const char *word) {
    if (!usable) {
        rk_log(RK_WRN, "[%s] line %d: unusable value \"%s\", the previous one is kept\n",
               "configLoadParameters", line, word);
    }
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
}  // namespace

// "config.txt" is written only as the pipeline's own file: created when missing (never through
// a link), and rewritten later only when this camera's pipeline created it. A file that was there
// before belongs to the user or an earlier run and stays as it is.
FILE *openOwnConfig(const char *f) {
    FilesState &fs = pipe().files;
    const std::string path = filesPath(kConfigFile);
    const int flags =
        O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (fs.configOwned ? O_TRUNC : O_EXCL);
    const int fd = open(path.c_str(), flags, 0644);
    if (fd < 0) {
        if ((errno == EEXIST || errno == ELOOP) && !fs.configKeptSaid) {
            rk_log(RK_INF, "[%s] %s exists: kept as it is, settings are not saved to it\n", f,
                   path.c_str());
            fs.configKeptSaid = true;
        } else {
            rk_log(RK_DBG, "[%s] Could not open config.txt file.\n", f);
        }
        return nullptr;
    }
    fs.configOwned = true;
    FILE *fp = fdopen(fd, "w");
    if (!fp) close(fd);
    return fp;
}

int configSaveParameters() {
    const char *f = "configSaveParameters";
    FILE *fp = openOwnConfig(f);
    if (!fp) return -1;
    const double factor = calculationGetAmbientLightFactorOrg();
    const int printVal = configPrint();
    const int diffTemp = calibrateGetDRNUDiffTemp();
    const int delay = calibrateGetDRNUDelay();
    const int frames = calibrateGetDRNUAverage();
    const double coef635 = calibrateGetTempCoef(4);
    const double coef660 = calibrateGetTempCoef(2);
    const double light = calibrateGetSpeedOfLightDiv2();
    fprintf(fp, "%f\n", factor);
    rk_log(RK_DBG, "[%s] ambientLightFactor= %f\n", f, factor);
    fprintf(fp, "%d\n", printVal);
    rk_log(RK_DBG, "[%s] printVal= %d\n", f, printVal);
    fprintf(fp, "%d\n", diffTemp);
    rk_log(RK_DBG, "[%s] diffTemp= %d\n", f, diffTemp);
    fprintf(fp, "%d\n", delay);
    rk_log(RK_DBG, "[%s] drnuDelay= %d\n", f, delay);
    fprintf(fp, "%d\n", frames);
    rk_log(RK_DBG, "[%s] numDRNUAveragedFrames= %d\n", f, frames);
    fprintf(fp, "%2.6f\n", coef635);
    rk_log(RK_DBG, "[%s] epc635_TemperatureCoeff= %2.4f\n", f, coef635);
    fprintf(fp, "%2.6f\n", coef660);
    rk_log(RK_DBG, "[%s] epc660_TemperatureCoeff= %2.4f\n", f, coef660);
    fprintf(fp, "%2.2f\n", light);
    rk_log(RK_DBG, "[%s] speed of light div 2= %2.2f\n", f, light);
    fclose(fp);
    return 0;
}

int configLoadParameters() {
    const char *f = "configLoadParameters";
    FILE *fp = fopen(filesPath(kConfigFile).c_str(), "r");
    if (!fp) {
        rk_log(RK_DBG, "[%s] Could not open config.txt file.\n", f);
        return -1;
    }
    char *line = nullptr;
    size_t cap = 0;
    double factor = 0.0;
    for (int n = 1; n <= 8 && rk_getline_bounded(&line, &cap, fp, kMaxLine) >= 0; ++n) {
        // Only the first blank-separated word counts, wherever on the line it starts. It is
        // read whole: "%f" writes as many digits as a large value needs, and a cut word would
        // read back as another number.
        char *w = line;
        while (isBlank(*w)) ++w;
        char *end = w;
        while (*end && !isBlank(*end)) ++end;
        *end = '\0';
        switch (n) {
            case 1:
                factor = helperStringToDouble(w);
                calculationSetAmbientLightFactorOrg(factor);
                rk_log(RK_DBG, "[%s] ambientLightFactor = %2.4f\n", f, factor);
                break;
            case 2:
                configSetPrint(helperStringToInteger(w));
                rk_log(RK_DBG, "[%s] print = %d\n", f, configPrint());
                break;
            case 3:
                calibrateSetDRNUDiffTemp(helperStringToInteger(w));
                rk_log(RK_DBG, "[%s] diffTemp = %d\n", f, calibrateGetDRNUDiffTemp());
                break;
            case 4:
                calibrateSetDRNUDelay(helperStringToInteger(w));
                rk_log(RK_DBG, "[%s] drnuDelay = %d\n", f, calibrateGetDRNUDelay());
                break;
            case 5:
                calibrateSetDRNUAverage(helperStringToInteger(w));
                rk_log(RK_DBG, "[%s] numAveragedFrames = %d\n", f, calibrateGetDRNUAverage());
                break;
            case 6:
                keepIfUnusable(calibrateTempCoefUsable(helperStringToDouble(w)), n, w);
                calibrateSetTempCoef(helperStringToDouble(w), 4);
                rk_log(RK_DBG, "[%s] epc635_TemperatureCoeff = %2.6f\n", f,
                       calibrateGetTempCoef(4));
                break;
            case 7:
                keepIfUnusable(calibrateTempCoefUsable(helperStringToDouble(w)), n, w);
                calibrateSetTempCoef(helperStringToDouble(w), 2);
                rk_log(RK_DBG, "[%s] epc660_TemperatureCoeff = %2.6f\n", f,
                       calibrateGetTempCoef(2));
                break;
            case 8:
                keepIfUnusable(calibrateSpeedOfLightUsable(helperStringToDouble(w)), n, w);
                calibrateSetSpeedOfLightDiv2(helperStringToDouble(w));
                rk_log(RK_DBG, "[%s] speed of light div 2 = %2.2f\n", f,
                       calibrateGetSpeedOfLightDiv2());
                break;
        }
    }
    free(line);
    fclose(fp);
    calculationSetAmbientLightFactor(factor /
                                     std::sqrt(static_cast<double>(configGetIntegrationTime3D())));
    return 0;
}

}  // namespace epc
