# Runs one Pester file of this folder (-Path, a file name) with the Pester
# module given by path, on the lifecycle texts that the build wrote into the
# folder -Texts. Each file is its own ctest entry, so suites run side by side.
param([Parameter(Mandatory = $true)][string]$Pester, [Parameter(Mandatory = $true)][string]$Texts,
    [Parameter(Mandatory = $true)][string]$Path)
$ErrorActionPreference = 'Stop'
$env:KESTRIVE_LIFECYCLE_TEXTS = (Resolve-Path -LiteralPath $Texts).Path
Import-Module $Pester -Force
$configuration = New-PesterConfiguration
$configuration.Run.Path = Join-Path $PSScriptRoot $Path
$configuration.Run.Exit = $true
$configuration.Output.Verbosity = 'Normal'
Invoke-Pester -Configuration $configuration
