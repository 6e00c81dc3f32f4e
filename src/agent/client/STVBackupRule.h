/*
 * Holds the fields of one backup rule and the names of the XML elements they are written under.
 * Callers fill the rule through a constructor and the setters, then toSoapWithTag() turns its
 * current state into text. The setters store values unchecked and unescaped; escaping happens on
 * writing.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/client/STVSoapSerializeProtocol.h"

// One folder rule as the account service receives it in the list of a device's backup rules.
class STVBackupRule : public STVSoapSerializeProtocol {
  public:
    static constexpr const char* kFscrId = "fscrId";
    static constexpr const char* kIsFscr = "isFscr";
    static constexpr const char* kIsSystem = "isSystem";
    static constexpr const char* kBackupRoot = "backupRoot";
    static constexpr const char* kPathFilter = "pathFilter";
    // hidden and notHidden are both derived from hidden_, so they are opposites in every rule
    // sent.
    static constexpr const char* kHidden = "hidden";
    static constexpr const char* kNotHidden = "notHidden";
    // system repeats the value of isSystem, and notSystem is its opposite; all three come from
    // isSystem_.
    static constexpr const char* kSystem = "system";
    static constexpr const char* kNotSystem = "notSystem";
    static constexpr const char* kOrder = "order";
    static constexpr const char* kExclude = "exclude";
    // Written as an empty element in every rule; no field stands behind it.
    static constexpr const char* kFc = "fc";

    // Leaves the other fields at their defaults: no root, order 0, not excluded.
    explicit STVBackupRule(std::string fscrId);
    STVBackupRule(std::string fscrId, std::optional<std::string> backupRoot, int64_t order,
                  bool exclude);

    // The rule as one XML element named `tag`, one child element a line; the sizes are never
    // sent.
    std::string toSoapWithTag(const std::string& tag) const override;

    const std::string& fscrId() const { return fscrId_; }
    void setFscrId(std::string value) { fscrId_ = std::move(value); }
    bool isFscr() const { return isFscr_; }
    void setIsFscr(bool value) { isFscr_ = value; }
    bool isSystem() const { return isSystem_; }
    // Changes three elements of the output: isSystem, system and notSystem.
    void setIsSystem(bool value) { isSystem_ = value; }
    // The folder's path relative to the top folder of the device's folder tree.
    const std::optional<std::string>& backupRoot() const { return backupRoot_; }
    void setBackupRoot(std::optional<std::string> value) { backupRoot_ = std::move(value); }
    const std::optional<std::string>& pathFilter() const { return pathFilter_; }
    void setPathFilter(std::optional<std::string> value) { pathFilter_ = std::move(value); }
    bool hasMinSize() const { return hasMinSize_; }
    // The flag and the size are independent: setMinSize() does not raise the flag, and clearing
    // the flag keeps the size. The maximum works the same way.
    void setHasMinSize(bool value) { hasMinSize_ = value; }
    uint64_t minSize() const { return minSize_; }
    void setMinSize(uint64_t value) { minSize_ = value; }
    bool hasMaxSize() const { return hasMaxSize_; }
    void setHasMaxSize(bool value) { hasMaxSize_ = value; }
    uint64_t maxSize() const { return maxSize_; }
    void setMaxSize(uint64_t value) { maxSize_ = value; }
    bool hidden() const { return hidden_; }
    void setHidden(bool value) { hidden_ = value; }
    int64_t order() const { return order_; }
    void setOrder(int64_t value) { order_ = value; }
    bool exclude() const { return exclude_; }
    void setExclude(bool value) { exclude_ = value; }

  private:
    std::string fscrId_;
    bool isFscr_ = false;
    bool isSystem_ = false;
    std::optional<std::string> backupRoot_;
    // Read as a regular expression, this matches any text that begins with a slash. Both
    // constructors keep it; setting no filter sends an empty element instead.
    std::optional<std::string> pathFilter_ = std::string("^/.*");
    bool hasMinSize_ = false;
    uint64_t minSize_ = 0;
    bool hasMaxSize_ = false;
    uint64_t maxSize_ = 0;
    bool hidden_ = false;
    int64_t order_ = 0;
    bool exclude_ = false;
};
