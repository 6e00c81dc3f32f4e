#pragma once

#include "agent/client/NumberParser.h"
#include "agent/client/SOAP.h"
#include "agent/client/STVFileInfoModel.h"

// The five reply fields that describe one stored file, shared by getFileList and getFileInfo.
namespace STVFileInfoFields {

inline const char* const kNames[] = {"fileName", "fileSize", "fileModifyTime", "fileType", "eTag"};

template <typename Field>
STVFileInfoModel model(Field field) {
    return STVFileInfoModel(field("fileName"), NumberParser::unsignedLongValue(field("fileSize")),
                            SOAP::dateFromUTCText(field("fileModifyTime")), field("fileType"),
                            field("eTag"));
}

}  // namespace STVFileInfoFields
