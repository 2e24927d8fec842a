# Who may include whom. One row per folder: the folder, then what its files
# may include besides their own folder, base/ and system headers: folders, or
# single headers; after TESTS, what its test files (*_test.*, *_test_util.h,
# *_fuzz.cpp) may include as well. Test files may always include the test
# model generator, tools/make_model. A file belongs to the longest folder of
# the table that holds it. Rows are not transitive: a folder lists everything
# it includes directly.
#
# Every build checks the table's folders (target vask_includes, before any
# library compiles), so a wrong-way include fails the build; a library in a
# folder without a row fails the configuration.
#
#          folder              may include
vask_layer(base)
vask_layer(tensor)
vask_layer(json)
vask_layer(tokenizer           json)
vask_layer(vask/src/preprocess)
vask_layer(vask/src            tensor json tokenizer vask/src/preprocess)
vask_layer(vask/src/synth      tensor json tokenizer vask/src/preprocess vask/src)
vask_layer(kelvane_ausp        tensor vask/src/preprocess vask/src vask/src/synth)
vask_layer(tools               *)

# The hosts reach the engine only through its C header; all but the platform
# layer may use the SSML front end.
vask_layer(Extension/ssml)
vask_layer(platform)
vask_layer(App/speech          platform kelvane_ausp/kelvane_ausp.h Extension/ssml)
vask_layer(App/system          platform Extension/ssml)
vask_layer(App/alerts          platform App/speech App/system Extension/ssml)
# The shell lists the plug-in's voices through its C entry.
vask_layer(App/shell           platform App/speech App/system App/alerts Extension/ssml
           Extension/provider/quorrel_provider.h)
# The window runs the platform's main loop over Qt's event loop.
vask_layer(App/ui              platform App/shell)
# The program's entry chooses the command line, the background mode or the
# window.
vask_layer(App/main            App/shell App/ui)
vask_layer(Extension/provider  platform App/speech Extension/ssml)
# The stand-in audio-unit host: of the plug-in only its C entry; and a WAV
# writer. Its end-to-end test compares with the speech core.
vask_layer(Extension/host      platform Extension/provider/quorrel_provider.h tools/vask_say/wav.h
           TESTS App/speech Extension/ssml)
# The speech-dispatcher output module: of the plug-in only its C entry. Its
# tests compare with the speech core.
vask_layer(Extension/speechd   platform Extension/provider/quorrel_provider.h
           TESTS App/speech Extension/ssml)
