/*
 * Holds a folder selection and turns it into a nested dictionary, a flat list or log text.
 * Decoding fills a node before its children, while encoding finishes the children before their
 * parent. The walks keep plain pointers into the tree, so the tree must not change while one runs.
 * Since copies share their child nodes, a change made to a child shows in every tree that holds
 * it.
 */
#include "connector/STVFolderTree.h"

#include <limits>
#include <utility>

#include "connector/STVFolderTreeEnumerator.h"
#include "connector/Safe.h"

using platform::Value;

namespace {

const char* yesOrNo(bool flag) {
    return flag ? "Yes" : "No";
}

// Only the exact text "Yes" counts, so "yes", "No" and a missing entry all read as false.
bool isYes(const Value& dictionary, const char* key) {
    const std::string* text = Safe::stringForKey(dictionary, key);
    return text && *text == "Yes";
}

// Clamps instead of cutting off the high bits. A plain cast would turn 4294967296 into 0, which is
// a meaningful node type; here it becomes 2147483647.
int32_t int32Value(int64_t value) {
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(value);
}

}  // namespace

// Starts with a list that is set but empty. The decoder relies on this when it appends children
// without creating the list first.
STVFolderTree::STVFolderTree() : children_(std::vector<Node>{}) {}

// Reading through selectedFolders gives the copy a list even where the source has none, so such a
// copy is encoded with an empty array.
STVFolderTree::STVFolderTree(const STVFolderTree& other)
    : folderPath_(other.folderPath_),
      type_(other.type_),
      selected_(other.selected_),
      excluded_(other.excluded_),
      children_(other.selectedFolders()) {}

STVFolderTree::~STVFolderTree() {
    // Children whose last owner is this tree are taken apart here one at a time, so that
    // freeing a deep tree does not nest one destructor call per level.
    if (!children_) return;
    // Takes the list over, so that the member destructor that runs afterwards finds no children
    // left to free.
    std::vector<Node> pending = std::move(*children_);
    while (!pending.empty()) {
        Node node = std::move(pending.back());
        pending.pop_back();
        // A count of 1 means that `node` is the last owner and the child is about to be freed, so
        // its own children are queued first. For a chain A, B, C below this tree, A is freed after
        // B is queued, then B after C is queued. A child with other owners keeps its subtree and
        // merely loses one reference.
        if (node && node.use_count() == 1 && node->children_) {
            for (auto& child : *node->children_) pending.push_back(std::move(child));
            node->children_->clear();
        }
    }
}

STVFolderTree::Node STVFolderTree::copy() const {
    return std::make_shared<STVFolderTree>(*this);
}

// The static empty list lets callers loop over the result without asking whether a list is set.
// The reference otherwise points at the node's own list and follows later changes to it.
const std::vector<STVFolderTree::Node>& STVFolderTree::selectedFolders() const {
    static const std::vector<Node> none;
    return children_ ? *children_ : none;
}

void STVFolderTree::setSelectedFolders(const std::vector<Node>& children) {
    children_.emplace();
    for (const auto& child : children) {
        if (child) children_->push_back(child);
    }
}

void STVFolderTree::addChild(Node child) {
    if (!child) return;
    // A node decoded without a list gets one with its first child, and from then on is encoded
    // with it.
    if (!children_) children_.emplace();
    children_->push_back(std::move(child));
}

void STVFolderTree::clearChildren() {
    // An unset list stays unset, while a set one becomes empty and is still encoded as an empty
    // array.
    if (children_) children_->clear();
}

STVFolderTree::Node STVFolderTree::fromDictionary(const Value& dictionary) {
    if (!dictionary.isDictionary()) return nullptr;
    auto root = std::make_shared<STVFolderTree>();
    std::vector<std::pair<const Value*, STVFolderTree*>> pending = {{&dictionary, root.get()}};
    while (!pending.empty()) {
        // Taken by value, because the pop below and the later additions to `pending` would
        // invalidate a reference into it.
        auto [entry, node] = pending.back();
        pending.pop_back();
        node->folderPath_ = Safe::optionalStringForKey(*entry, kFolderPathKey);
        node->type_ = int32Value(Safe::integerForKey(*entry, kNodeTypeKey));
        node->selected_ = isYes(*entry, kUserSelectedFolderKey);
        node->excluded_ = isYes(*entry, kUserExcludedFolderKey);
        const Value* list = entry->find(kSelectedFoldersKey);
        if (list == nullptr || !list->isArray()) {
            // The new node came with an empty list; unsetting it records that the input had none.
            node->children_.reset();
            continue;
        }
        for (const Value& item : *list->asArray()) {
            if (!item.isDictionary()) continue;
            // The child joins its parent's list before it is filled in. Siblings therefore keep
            // their input order, although `pending` is worked off from its end. The raw pointer
            // queued next stays valid when the list grows, since only the shared pointers move and
            // not the nodes.
            node->children_->push_back(std::make_shared<STVFolderTree>());
            pending.emplace_back(&item, node->children_->back().get());
        }
    }
    return root;
}

Value STVFolderTree::dictionaryRepresentation() const {
    // Post-order: a node's dictionary is complete once all its children's are.
    struct Frame {
        const STVFolderTree* node;
        size_t next = 0;
        // Finished dictionaries of the children handled so far, in list order.
        Value::Array children;
    };
    auto ownDictionary = [](const STVFolderTree& node) {
        Value dictionary = Value::Dictionary{};
        Safe::safeSetObject(dictionary, node.folderPath_, kFolderPathKey);
        dictionary.set(kNodeTypeKey, node.type_);
        dictionary.set(kUserSelectedFolderKey, yesOrNo(node.selected_));
        dictionary.set(kUserExcludedFolderKey, yesOrNo(node.excluded_));
        return dictionary;
    };
    std::vector<Frame> stack;
    stack.push_back({this});
    Value result;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const auto& children = frame.node->selectedFolders();
        if (frame.next < children.size()) {
            // The index moves on before the push, which may reallocate the stack and leave `frame`
            // dangling. For a root with children A and B, A is pushed and completed, then B, and
            // the root's own dictionary is built last.
            const STVFolderTree* child = children[frame.next++].get();
            stack.push_back({child});
            continue;
        }
        Value dictionary = ownDictionary(*frame.node);
        // An unset list leaves the key out and an empty one writes an empty array, so the decoder
        // can tell the two apart.
        if (frame.node->children_) {
            dictionary.set(kSelectedFoldersKey, Value(std::move(frame.children)));
        }
        // The finished frame has to go first, so that the top of the stack is the parent that
        // receives this dictionary. With no parent left, it is the result.
        stack.pop_back();
        if (stack.empty()) {
            result = std::move(dictionary);
        } else {
            stack.back().children.push_back(std::move(dictionary));
        }
    }
    return result;
}

std::vector<STVFolderTree::Node> STVFolderTree::folderListRelatedToFolder(
    const std::string& folder) const {
    std::vector<Node> result;
    std::vector<std::pair<const STVFolderTree*, size_t>> stack = {{this, 0}};
    while (!stack.empty()) {
        auto& [node, next] = stack.back();
        const auto& children = node->selectedFolders();
        if (next >= children.size()) {
            stack.pop_back();
            continue;
        }
        // `next` is advanced before the push at the end of the loop, which may invalidate both
        // names bound to the stack. `child` refers to a tree node and stays valid.
        const STVFolderTree& child = *children[next++];
        // A child without a path is skipped too. As a skipped child is never pushed, its
        // descendants are not visited, even if their own paths would match.
        if (!child.folderPath_ || !child.folderPath_->starts_with(folder)) continue;
        auto relative = std::make_shared<STVFolderTree>();
        // With `folder` "/Volumes/Data/", the path "/Volumes/Data/Docs" becomes "Docs"; a path
        // equal to `folder` becomes an empty text.
        relative->folderPath_ = child.folderPath_->substr(folder.size());
        relative->type_ = child.type_;
        relative->selected_ = child.selected_;
        relative->excluded_ = child.excluded_;
        result.push_back(std::move(relative));
        // Descends into the original child, not the shortened copy, because the nodes below are
        // compared by their full paths.
        stack.emplace_back(&child, 0);
    }
    return result;
}

std::vector<STVFolderTree::Node> STVFolderTree::sortedFolderListRelatedToFolder(
    const std::string& folder) const {
    return folderListRelatedToFolder(folder);
}

std::string STVFolderTree::description() const {
    std::string text;
    // Leaves the parenthesis open; the loop closes it once the node's last child is written.
    auto open = [&text](const STVFolderTree& node) {
        text += "STVFolderTree type: " + std::to_string(node.type_) +
                ", folderPath: " + node.folderPath_.value_or("(null)") +
                " userSelected: " + (node.selected_ ? "YES" : "NO") +
                ", userExcluded: " + (node.excluded_ ? "YES" : "NO") + " children: (\n";
    };
    std::vector<std::pair<const STVFolderTree*, size_t>> stack = {{this, 0}};
    open(*this);
    while (!stack.empty()) {
        auto& [node, next] = stack.back();
        const auto& children = node->selectedFolders();
        if (next >= children.size()) {
            text += ")";
            stack.pop_back();
            // Ends the line after a nested node only, so the whole text finishes with the root's
            // parenthesis.
            if (!stack.empty()) text += "\n";
            continue;
        }
        const STVFolderTree* child = children[next++].get();
        open(*child);
        stack.emplace_back(child, 0);
    }
    return text;
}

std::unique_ptr<STVFolderTreeEnumerator> STVFolderTree::objectEnumerator() const {
    return std::make_unique<STVFolderTreeEnumerator>(*this);
}
