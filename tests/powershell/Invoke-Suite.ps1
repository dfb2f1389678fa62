# Runs the Pester tests of this folder with the Pester module given by path,
# on the lifecycle texts that the build wrote into the folder -Texts.
param([Parameter(Mandatory = $true)][string]$Pester, [Parameter(Mandatory = $true)][string]$Texts)
$ErrorActionPreference = 'Stop'
$env:KESTRIVE_LIFECYCLE_TEXTS = (Resolve-Path -LiteralPath $Texts).Path
Import-Module $Pester -Force
$configuration = New-PesterConfiguration
$configuration.Run.Path = $PSScriptRoot
$configuration.Run.Exit = $true
$configuration.Output.Verbosity = 'Normal'
Invoke-Pester -Configuration $configuration
