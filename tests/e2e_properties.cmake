# Properties of single end-to-end tests, read by CTest after their discovery.

# Tests that mount a file system in a private namespace or act as another user need root.
set_tests_properties(
  ScratchFiles.APieceThatFillsTheDiskLeavesNothingAndTheRetryIsExact
  ScratchFiles.ANameTakenByAnotherUserIsSurvivedAndLeftAlone
  SingleInstance.ARuntimeFolderOfAnotherUsersIsNotUsed
  SingleInstance.AnotherUsersConnectionIsRefused
  OpenH264Folders.AnotherUsersFolderOrLibraryIsNeverLoaded
  PROPERTIES LABELS "e2e;root")
set_tests_properties(Registry.AStoreThatCannotBeReadNowIsLeftAsItWas
  OpenH264Download.AnotherUsersFolderInTheTemporaryFolderIsLeftToThem
  PROPERTIES LABELS "unit;root")

# The racer keeps a core busy swapping links beside the program for 10 s.
set_tests_properties(FileReading.ALinkSwappedMidReadNeverLetsAnotherFileThrough PROPERTIES PROCESSORS 2)
# A 1080p film decoded in rounds through the page keeps the host, its decoder's worker and the
# web process busy at once.
set_tests_properties(OpenH264Pages.A1080pFilmInRoundsIsEveryAnswerOfTheLibraryInOrder PROPERTIES PROCESSORS 2)

# The cast to the Cast receiver made for the tests needs that receiver's packages installed.
set_tests_properties(CastToGoogleCast.LaunchesLoadsPlaysPausesSeeksShowsSubtitlesAndStops
  CastThroughThePage.ToACastReceiverPlaysPausesMovesAndStops
  CastHostile.ASecondHostReannouncingTheTvIsTakenAtItsWord
  PROPERTIES FIXTURES_REQUIRED cast_receiver)
