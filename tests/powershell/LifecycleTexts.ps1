# The lifecycle texts exactly as the program runs them, read from the folder
# that the build writes them into (tests/lifecycle/writer): the library file as
# the program writes it out for the maintenance runs, and one text per
# operation. Nothing here rebuilds a text, so a wrong derivation in the program
# reaches the suites.
param([string]$Folder = $env:KESTRIVE_LIFECYCLE_TEXTS)

$script:TextNames = @('restart-codex', 'stop-codex', 'restart-vscode', 'stop-vscode', 'restart-desktop')
$script:LibraryFile = $null
if (-not [string]::IsNullOrEmpty($Folder)) { $script:LibraryFile = Join-Path $Folder 'app-lifecycle.ps1' }
if ($null -eq $script:LibraryFile -or -not [System.IO.File]::Exists($script:LibraryFile)) {
    throw "no lifecycle texts in '$Folder': build the target lifecycle_texts and pass its folder (build/check/tests/lifecycle-texts) as -Texts or in KESTRIVE_LIFECYCLE_TEXTS"
}

function Get-LifecycleLibrary {
    $bytes = [System.IO.File]::ReadAllBytes($script:LibraryFile)
    if ($bytes.Length -lt 3 -or $bytes[0] -ne 0xEF -or $bytes[1] -ne 0xBB -or $bytes[2] -ne 0xBF) {
        throw 'app-lifecycle.ps1 lacks its UTF-8 byte-order mark'
    }
    return [System.Text.Encoding]::UTF8.GetString($bytes, 3, $bytes.Length - 3)
}

function Get-LifecycleTexts {
    $texts = [ordered]@{}
    foreach ($name in $script:TextNames) {
        $path = Join-Path (Split-Path -Parent $script:LibraryFile) "$name.ps1"
        $texts[$name] = [System.Text.Encoding]::UTF8.GetString([System.IO.File]::ReadAllBytes($path))
    }
    return $texts
}
