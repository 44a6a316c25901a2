#include "TamberloMac/Shell/LocalizationTables.h"

namespace tamberlo::detail {

namespace {

// Every text of the editor, in its English form. The Chinese table holds the same keys.
const LocalizationTable& englishTable() {
    static const LocalizationTable table{
        // Window commands and tooltips
        {"添加", "Add"},
        {"导出", "Export"},
        {"账号", "Account"},
        {"播放", "Play"},
        {"静音", "Mute"},
        {"播放头处拆分", "Split at Playhead"},
        {"删除", "Delete"},
        {"撤销", "Undo"},
        {"重做", "Redo"},
        {"淡入", "Fade In"},
        {"淡出", "Fade Out"},
        {"拆分成功", "Split done"},
        {"没有可以播放的音轨", "There is no track to play"},
        {"选中的音频", "Selected Audio"},
        {"选中的音乐", "Selected Music"},
        {"用的怎么样？给点意见吧！", "How do you like it? Tell us what you think!"},
        {"去评价", "Rate"},
        // Track rows
        {"只听", "Solo"},
        {"音量", "Volume"},
        {"复制音轨", "Copy Track"},
        {"删除音轨", "Delete Track"},
        {"确认删除音轨？", "Delete this track?"},
        {"确定", "OK"},
        {"取消", "Cancel"},
        // Export
        {"导出设置", "Export Settings"},
        {"*注意：导出时只导出所有播放的音轨", "*Note: only the tracks that play are exported"},
        {"格式:", "Format:"},
        {"存储", "Save"},
        {"保存为...", "Save As..."},
        {"正在渲染音轨...", "Rendering tracks..."},
        {"格式转换中...", "Converting format..."},
        {"导出成功", "Export succeeded"},
        {"导出失败", "Export failed"},
        // After "导出失败：" — %1: the clip's name, %2: its audio file
        {"片段“%1”的音频文件 %2 不存在", "the audio file %2 of the clip “%1” does not exist"},
        // A clip without a name of its own (a piece cut by a split): %1 its track's name, %2 where it starts
        {"%1 的 %2 处", "%1 at %2"},
        {"%1 处", "at %1"},
        // After "导出失败：" — %1: the clip's name, %2: why (one of the five below, or the system's words)
        {"无法读取片段“%1”：%2", "the clip “%1” cannot be read: %2"},
        {"文件已损坏", "its file is damaged"},
        {"没有权限读取它的文件", "you are not allowed to read its file"},
        {"它的文件在导出过程中被改动了", "its file changed during the export"},
        // Also after "无法读取片段的文件“%1”：" while playing
        {"它的文件已不是它原来的文件：在片段做成之后被替换或改动了",
         "its file is no longer its own: it was replaced or changed since the clip was made"},
        {"它的文件不是普通文件（例如管道或设备），不能当作文件读取",
         "its file is not a regular file (a pipe or a device, say) and cannot be read as one"},
        {"它的文件不存在", "its file does not exist"},
        {"它的文件是一个指回自身的符号链接", "its file is a symbolic link that leads back to itself"},
        {"它的文件所在的位置上是一个文件夹", "a folder stands where its file should be"},
        {"它的文件是空的", "its file is empty"},
        {"它的文件没有声音（其中没有音频流）", "its file has no sound (it holds no audio stream)"},
        {"没有可以导出的内容", "Nothing to export"},
        {"导出完成前不能关闭窗口", "The window can be closed once the export has finished"},
        // Split and track copy
        {"拆分失败", "Split failed"},
        {"复制音轨失败", "Copying the track failed"},
        // Why a write failed: after "导出失败", "拆分失败", ... and "："
        {"磁盘空间不足", "there is no space left on the disk"},
        {"文稿文件夹所在的磁盘空间不足", "there is no space left on the documents folder's disk"},
        {"文件超出了文件大小限制", "the file would be larger than the file-size limit allows"},
        {"没有权限写入这个文件夹", "you are not allowed to write to that folder"},
        {"没有权限写入文稿文件夹", "you are not allowed to write to the documents folder"},
        {"这个文件夹不存在", "that folder does not exist"},
        {"文稿文件夹不存在", "the documents folder does not exist"},
        {"另一个 Tamberlo 正在使用文稿文件夹", "another Tamberlo is using the documents folder"},
        {"同时打开的文件太多", "too many files are open at once"},
        {"它的文件没有响应", "its file does not respond"},
        {"文稿文件夹所在的磁盘是只读的", "the documents folder is on a read-only disk"},
        {"这个文件夹所在的磁盘是只读的", "that folder is on a read-only disk"},
        {"文稿文件夹的位置上是一个文件，不是文件夹", "a file, not a folder, stands where the documents folder should be"},
        {"这个位置上是一个文件，不是文件夹", "a file, not a folder, stands at that place"},
        // Import
        {"导入失败", "Import failed"},
        // %1: the names of the files that failed
        {"（%1）", " (%1)"},
        {"、", ", "},
        // %1: the first few names, %2: how many files failed in all
        {"%1 等 %2 个文件", "%1 … (%2 files)"},
        // Why files were refused, before "（%1）" with their names
        {"不是音频文件", "not audio files"},
        {"已损坏的文件", "damaged files"},
        {"空文件", "empty files"},
        {"没有声音的文件", "files with no sound"},
        {"无法读取的文件", "files that cannot be read"},
        {"找不到的文件", "files that are not there"},
        // %1: the files' extension, %2: the library that decodes them
        {"导入失败：缺少 %1 文件的解码器（%2 无法加载）", "Import failed: the decoder for %1 files is missing (%2 cannot be loaded)"},
        // Label separators
        {"：", ": "},
        {"；", "; "},
        // The output device, in the status overlay; %1: the device's name. The system's cause follows after "："
        {"音频设备“%1”停止了", "The audio device \u201c%1\u201d stopped"},
        {"无法打开音频设备“%1”", "The audio device \u201c%1\u201d could not be opened"},
        {"没有可以播放声音的音频设备", "There is no audio output device"},
        {"音频设备“%1”没有响应", "The audio device \u201c%1\u201d does not respond"},
        {"无法播放", "Cannot play"},
        // Why the output device does not play, after the texts above and "："; %1: a rate in Hz, or milliseconds
        {"声音服务器没有运行", "the sound server is not running"},
        {"系统中没有找到任何音频设备", "the system found none"},
        {"系统已不再列出这个设备", "the system no longer lists it"},
        {"设备结束了它的音频流", "the device ended its stream"},
        {"它不能以 %1 Hz 播放", "it does not play at %1 Hz"},
        {"它已有 %1 毫秒没有要求音频", "it has not asked for audio for %1 ms"},
        // The TAMBERLO_AUDIO_DEVICE setting names no device; %1: its value
        {"TAMBERLO_AUDIO_DEVICE=“%1” 不是任何音频设备：它可以是 null，或 null:采样率（8000 到 384000）",
         "TAMBERLO_AUDIO_DEVICE=\u201c%1\u201d names no audio device: it takes \u201cnull\u201d, or \u201cnull:RATE\u201d with RATE from 8000 to 384000"},
        // A clip whose file cannot be opened or read while playing; %1: the clip's name
        {"无法读取片段的文件“%1”", "The clip\u2019s file \u201c%1\u201d cannot be read"},
        // A clip whose file is read too slowly while playing (a sleeping disk); %1: the clip's name
        {"片段的文件“%1”读取过慢，读到之前静音", "The clip\u2019s file \u201c%1\u201d is read too slowly: it is silent until its audio arrives"},
        // A clip whose sample rate converter is made ready too late while playing (a loaded machine); %1: the clip's name
        {"片段“%1”未能及时转换采样率，转换好之前静音", "The clip \u201c%1\u201d could not be resampled in time: it is silent until its audio arrives"},
        // After the late clips named in the window, the count of the others (each is in the log); %1: a number
        {"另有%1个片段也曾静音", "%1 more clips were silent too"},
        // A play stopped while it still waited for its clips' files to be read: nothing was heard
        {"播放没有出声：片段的文件没能及时读取", "Nothing was played: the clips\u2019 files could not be read in time"},
        // Application shell and menus
        {"另一个 Tamberlo 正在使用这个文稿文件夹，同一时间只能有一个 Tamberlo 使用它。",
         "Another Tamberlo is already using this documents folder; only one can use it at a time."},
        {"无法锁定这个文稿文件夹，不能确定是否有另一个 Tamberlo 正在使用它。",
         "This documents folder cannot be locked, so there is no telling whether another Tamberlo is using it."},
        {"请确认制作的音乐已导出，确认关闭工程吗？",
         "Make sure your music has been exported. Close the project?"},
        {"帮助", "Help"},
        {"Tamberlo 帮助", "Tamberlo Help"},
        {"意见反馈", "Feedback"},
        {"找不到帮助文档", "The help document is missing"},
        {"无法打开帮助文档：没有可以打开 PDF 文件的程序", "The help cannot be opened: there is no program to open PDF files"},
        {"关闭窗口", "Close Window"},
        {"退出 Tamberlo", "Quit Tamberlo"},
        // Feedback sheet
        {"您在使用软件过程中感受如何？", "How do you feel about the software?"},
        {"满意", "Satisfied"},
        {"不满意", "Not satisfied"},
        {"请描述您在使用我们的产品过程中所遇到的问题或者建议，我们会时刻关注，并不断优化。",
         "Describe a problem you met or a suggestion you have: we read every message and keep improving."},
        {"联系方式", "Contact"},
        {"QQ/Email/电话号码（可选）", "QQ/Email/Phone number (optional)"},
        {"提交", "Submit"},
        {"请输入反馈信息或选择满意度", "Enter your feedback or choose how satisfied you are"},
        {"反馈文本太长", "The feedback is too long"},
        {"提交失败，在稍后再次尝试", "Sending failed, please try again later"},
    };
    return table;
}

const LocalizationTable& simplifiedChineseTable() {
    static const LocalizationTable table = [] {
        LocalizationTable identity;
        for (const auto& [key, english] : englishTable()) identity.emplace(key, key);
        return identity;
    }();
    return table;
}

}  // namespace

const LocalizationTable* localizationTable(const std::string& localization) {
    if (localization == "en") return &englishTable();
    if (localization == "zh-Hans") return &simplifiedChineseTable();
    return nullptr;
}

}  // namespace tamberlo::detail
