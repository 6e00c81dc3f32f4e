/*
 * Puts an upload's stage into words and logs each change of it: enter stores the new stage and
 * reason, then logs the text that description builds with the wording from nameOf.
 */
#include "agent/backup/UploadRecord.h"

#include <utility>

#include "common/STVLogger.h"

const char* nameOf(UploadRecord::Stage stage) {
    using Stage = UploadRecord::Stage;
    // There is no default case, so a compiler that warns about unhandled enumerators can point out
    // a stage added without a name. The return after the switch serves only values outside the
    // enumeration.
    switch (stage) {
        case Stage::Preparing:
            return "preparing";
        case Stage::SendingDate:
            return "sending the date";
        case Stage::AskingSignature:
            return "asking the signature";
        case Stage::MakingDelta:
            return "making the delta";
        case Stage::SendingFile:
            return "sending the file";
        case Stage::CreatingTransaction:
            return "creating the transaction";
        case Stage::ReadingChunk:
            return "reading a chunk";
        case Stage::SendingChunk:
            return "sending a chunk";
        case Stage::WaitingForService:
            return "waiting for the service";
        case Stage::Committing:
            return "committing";
        case Stage::Concluding:
            return "concluding";
        case Stage::Done:
            return "done";
        case Stage::Resting:
            return "resting";
    }
    return "?";
}

void UploadRecord::enter(Stage next, std::string why, const std::string& deviceId) {
    // Both fields are set before the log call because description reads them: the line tells the
    // stage entered, not the one left.
    stage = next;
    reason = std::move(why);
    STVLogger::defaultLogger().logWithLevel(STVLogLevelDebug, deviceId,
                                            "Upload of " + description(), false);
}

std::string UploadRecord::description() const {
    std::string text =
        "row " + eventID + " (file " + fileID + " at " + volumePath() + "): " + nameOf(stage);
    if (!reason.empty()) text += " " + reason;
    return text;
}
